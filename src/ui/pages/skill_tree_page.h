#pragma once

// A course's knowledge-point outline as a graph: levels, years, search,
// details, and sessions opened from its nodes. In the teacher's view it
// shows one student's progress and lets the teacher light knowledge points.
// The view (level, year, expansion, selection, search, raw lines) is saved
// per signed-in user and course version, 400 ms after the last change and
// once more when the page closes.

#include "db/tables_accounts.h"
#include "db/tables_tutoring.h"
#include "services/course/skill_tree_model.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace corvida {

class AppBar;
class AppContext;
class AppDatabase;
class PageTimer;
class PanScrollView;
class SkillTreeGraphView;
template <typename T>
class QueryStream;

class SkillTreePage : public QWidget {
    Q_OBJECT

public:
    SkillTreePage(AppContext &context, qint64 courseVersionId, bool teacherView,
                  std::optional<qint64> studentId = std::nullopt, QWidget *parent = nullptr);
    ~SkillTreePage() override;

    qint64 courseVersionId() const { return m_courseVersionId; }
    bool isTeacherView() const { return m_teacherView; }
    // A sync took the student's course off the device while it was open.
    bool isCourseRemoved() const { return m_courseRemoved; }

    // What the page shows (for its tests).
    bool isLoading() const { return m_loading; }
    // The text of the body when there is no tree; empty otherwise.
    QString bodyText() const;
    // None until the outline has loaded.
    const SkillTreeModel *model() const { return m_model.get(); }
    std::optional<qint64> viewedStudentId() const { return m_viewedStudentId; }
    SkillTreeGraphView *graphView() const { return m_graphView; }
    QColor nodeColor(const SkillNode &node) const;

    // The user's actions.
    void selectNode(const QString &id);
    void chooseLevel(int level);
    void chooseYear(std::optional<int> year);
    void toggleShowRaw();
    // A tap on a detail row: selects the node, then opens one of its
    // sessions (or a new one for a student) on the chat screen and
    // completes when that screen is closed.
    QCoro::Task<void> handleNodeTap(QString id);
    // The teacher's "lit" (includeAllLeaves false) and "all" buttons.
    void toggleNodeLit(const QString &id, bool includeAllLeaves);

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void initialise();
    void retranslate();
    std::optional<User> currentUser() const;
    void loadTree();
    std::optional<Json> loadViewState();
    void showBodyText(const QString &text);
    void showTree();
    void rebuildGraphView();
    void placeGraphAtRoot();
    void refreshChips();
    void refreshDetails();
    void refreshYearField();
    void updateDetailsHeight();
    void onSearchChanged(const QString &text);
    void watchProgress();
    void scheduleViewStateSave();
    void saveViewState();
    // The student's course is still on this device: the course version, and
    // for the student's own view the student's assignment to it.
    bool courseStillHeld() const;
    void watchForCourseRemoval();
    // Asks the server whether it still lists the student's course; the view
    // is saved only once it has said yes.
    QCoro::Task<void> confirmCourseListed();
    void handleCourseRemoved();
    QCoro::Task<void> loadTeacherAssignment();
    void setViewedStudent(std::optional<qint64> studentId);
    QCoro::Task<void> showLeafError(QString message);
    QCoro::Task<std::optional<qint64>> showSessionPicker(std::vector<ChatSession> sessions, bool offerNewSession);
    QCoro::Task<bool> confirmNewSession(int count);
    QCoro::Task<void> openSession(CourseVersion courseVersion, CourseNode node, bool readOnly, qint64 sessionId);
    QWidget *buildDetailRow(const SkillNodePtr &node, bool withLitButtons);

    qint64 m_courseVersionId;
    bool m_teacherView;
    std::optional<qint64> m_studentId;

    bool m_initialised = false;
    AppContext *m_context;
    std::shared_ptr<AppDatabase> m_db;
    std::optional<qint64> m_viewerId;
    std::optional<qint64> m_viewedStudentId;
    bool m_loading = true;
    bool m_restoring = false;
    bool m_showsNoNodes = false; // the body says "No nodes yet."
    std::unique_ptr<SkillTreeModel> m_model;
    std::unique_ptr<PageTimer> m_saveTimer;
    std::unique_ptr<QueryStream<std::vector<ProgressEntry>>> m_progress;
    std::optional<qint64> m_watchedStudentId;
    std::unique_ptr<QueryStream<std::optional<StudentCourseAssignment>>> m_assignment;
    bool m_courseRemoved = false;
    // A tap's session is being opened; further taps wait for it.
    bool m_openingSession = false;
    bool m_listingPending = false;
    bool m_saveWaitsForListing = false;

    AppBar *m_bar;
    QStackedWidget *m_body;
    QLabel *m_bodyText;
    QWidget *m_tree;
    QLabel *m_searchLabel;
    QLineEdit *m_search;
    QLabel *m_levelsLabel;
    QComboBox *m_levels;
    QLabel *m_yearLabel;
    QComboBox *m_years;
    QWidget *m_chips;
    PanScrollView *m_graphScroll;
    SkillTreeGraphView *m_graphView = nullptr;
    bool m_graphMoved = false; // the user scrolled or panned the graph
    PanScrollView *m_detailsScroll;
    QWidget *m_details = nullptr;
    // Shown while a new session waits for the server's word on the course.
    QWidget *m_startingSession;
    QLabel *m_startingSessionText;
};

} // namespace corvida
