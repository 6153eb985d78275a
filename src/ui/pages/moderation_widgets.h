#pragma once

// The widgets of the administrator's page and the subject admin's page:
// the frame (app bar, tab bar, then a progress indicator, the load error or
// the tab views), a tab's list of cards, and the card of a pending teacher
// registration or course upload with its two decisions. Both pages are
// English only, in either UI language, so nothing here is translated.

#include "services/client/moderation_records.h"

#include <QFrame>
#include <QList>
#include <QScrollArea>
#include <QString>

#include <functional>
#include <vector>

class QHBoxLayout;
class QLabel;
class QStackedWidget;
class QTabBar;
class QVBoxLayout;

namespace corvida {

class AppBar;

// The labels' names joined by ", ".
QString joinedLabelNames(const std::vector<SubjectLabelSummary> &labels);
// "No subject labels" for none, else joinedLabelNames.
QString subjectLabelSummary(const std::vector<SubjectLabelSummary> &labels);
// "<display name> (<username>)", or the username alone without a display
// name.
QString teacherRequestTitle(const TeacherRegistrationApprovalRequest &request);
// The teacher's name, a line break and the label summary.
QString courseUploadSubtitle(const CourseUploadApprovalRequest &request);

// A card of a moderation list: a title and, when it is not empty, a
// subtitle (both plain text), with the card's buttons at the right.
class ModerationCard : public QFrame {
    Q_OBJECT

public:
    ModerationCard(const QString &objectName, const QString &title, const QString &subtitle,
                   QWidget *parent = nullptr);

    QLabel *titleLabel() const { return m_title; }
    // Shown only while it has text.
    QLabel *subtitleLabel() const { return m_subtitle; }
    // The row at the right, for the card's buttons.
    QHBoxLayout *actions() const { return m_actions; }
    // The column under the title row, for more lines.
    QVBoxLayout *column() const { return m_column; }

private:
    QLabel *m_title;
    QLabel *m_subtitle;
    QVBoxLayout *m_column;
    QHBoxLayout *m_actions;
};

// Approves (true) or rejects (false) the request with that id.
using ModerationDecision = std::function<void(qint64 requestId, bool approve)>;

// A pending request: "Reject" (a text button) and "Approve" at the right,
// which decide at once.
class ModerationRequestCard : public ModerationCard {
    Q_OBJECT

public:
    // "teacher_request_<id>": titled by teacherRequestTitle, the label
    // summary under it.
    ModerationRequestCard(const TeacherRegistrationApprovalRequest &request, ModerationDecision decide);
    // "course_upload_<id>": titled by the course subject, the
    // courseUploadSubtitle under it.
    ModerationRequestCard(const CourseUploadApprovalRequest &request, ModerationDecision decide);

private:
    void addDecisions(qint64 requestId, ModerationDecision decide);
};

// A tab's scrolling column of cards in the given order; with none, the
// empty text (if any) in the middle of the view.
class ModerationList : public QScrollArea {
    Q_OBJECT

public:
    explicit ModerationList(const QString &objectName, const QString &emptyText = {}, QWidget *parent = nullptr);

    // Replaces the cards. The old ones go after the current event, so a
    // button whose click asked for it returns first.
    void setCards(const QList<QWidget *> &cards);
    int cardCount() const { return m_count; }

private:
    QVBoxLayout *m_column;
    QLabel *m_empty;
    QWidget *m_cards = nullptr;
    int m_count = 0;
};

// The page's app bar with a tab bar under it, then one body: a progress
// indicator, the load error as selectable text in the middle of the page,
// or the view of the chosen tab.
class ModerationPageFrame : public QWidget {
    Q_OBJECT

public:
    explicit ModerationPageFrame(QWidget *parent = nullptr);

    AppBar *bar() const { return m_bar; }
    QTabBar *tabBar() const { return m_tabBar; }
    void addTab(const QString &title, QWidget *view);

    void showLoading();
    void showLoadError(const QString &message);
    void showTabs();

private:
    AppBar *m_bar;
    QTabBar *m_tabBar;
    QStackedWidget *m_body;
    QStackedWidget *m_views;
    QLabel *m_error;
};

} // namespace corvida
