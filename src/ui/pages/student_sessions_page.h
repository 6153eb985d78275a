#pragma once

// A teacher's list of one student's tutoring sessions. Before listing, the
// student's session artifacts are fetched from the server into the local
// database (of one course version, when the page was opened for one); a
// failed fetch is shown above the sessions this device already has. The
// list filters by course and deletes single sessions locally.

#include "db/session_queries.h"
#include "db/tables_accounts.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace corvida {

class AppBar;
class AppContext;

class StudentSessionsPage : public QWidget {
    Q_OBJECT

public:
    StudentSessionsPage(AppContext &context, User student, std::optional<qint64> courseVersionId = std::nullopt,
                        QWidget *parent = nullptr);
    ~StudentSessionsPage() override;

    bool loading() const { return m_loading; }
    const std::vector<StudentSessionInfo> &sessions() const { return m_sessions; }
    // The failure shown above the list (the fetch's, or the local list's).
    const std::optional<QString> &failure() const { return m_failure; }
    // The course the filter shows, none for all courses.
    std::optional<qint64> shownCourse() const;

    // The page's operations (public for its tests).
    QCoro::Task<void> load();
    QCoro::Task<void> confirmDelete(StudentSessionInfo session);

protected:
    void changeEvent(QEvent *event) override;

private:
    void start(QCoro::Task<void> task, const QString &what);
    void render();
    QWidget *buildRow(const StudentSessionInfo &session);
    QWidget *buildFilterBar(std::size_t listed);

    QPointer<AppContext> m_context;
    User m_student;
    std::optional<qint64> m_courseVersionId;
    std::optional<qint64> m_selected;
    bool m_loading = true;
    std::vector<StudentSessionInfo> m_sessions;
    std::optional<QString> m_failure;
    bool m_listFailed = false;

    AppBar *m_bar;
    QWidget *m_spinner;
    QLabel *m_failureText;
    QLabel *m_empty;
    QScrollArea *m_scroll = nullptr;
    QVBoxLayout *m_column;
    QWidget *m_content = nullptr;
};

} // namespace corvida
