#pragma once

// The home of a signed-in teacher: the home sync cycle (every timer run
// with the enrollment step) followed by a refresh of the marketplace state
// (the teacher's server courses and all subject labels), and three live
// lists: the students, the course versions as course tiles, and the
// course-student assignments with their skill trees.

#include "db/assignment_queries.h"
#include "db/tables_accounts.h"
#include "services/client/marketplace_records.h"
#include "services/sync/sync_progress.h"
#include "services/client/teacher_course_records.h"
#include "ui/pages/course_tile.h"
#include "ui/pages/home_sync_operations.h"

#include <QCoroTask>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace corvida {

class AppBar;
class AppContext;
class AppServices;
class CourseTileActions;
class CourseUploadFlow;
class FlowLayout;
class HomeSyncCycle;
class MarketplaceApiException;
class MarketplaceApiService;
class PageTimer;
class PersistentMessageCard;
template <typename T>
class QueryStream;

class TeacherHomePage : public QWidget {
    Q_OBJECT

public:
    // How long the card tells of a deleted course: the tile is gone at
    // once, so the notice is news only for a moment.
    static constexpr std::chrono::milliseconds kDeletedNoticeLifetime{30'000};

    // `sync`: its login and timer runs (no copy operations).
    TeacherHomePage(AppContext &context, HomeSyncOperations sync, QWidget *parent = nullptr);
    ~TeacherHomePage() override;

    HomeSyncCycle *syncCycle() const { return m_cycle; }
    PersistentMessageCard *messageCard() const { return m_card; }
    const std::shared_ptr<MarketplaceApiService> &marketplaceApi() const { return m_marketplaceApi; }

    // The marketplace state: both lists as the last good refresh left them.
    const std::vector<TeacherCourseSummary> &serverCourses() const { return m_serverCourses; }
    const std::vector<SubjectLabelSummary> &subjectLabels() const { return m_subjectLabels; }
    // Course version ids with an upload / a pull of the latest bundle running.
    QSet<qint64> &uploading() { return m_uploading; }
    const QSet<qint64> &pulling() const { return m_pulling; }
    // The tiles drawn again from the sets and the marketplace state.
    void refreshTiles();
    CourseTile::Flags tileFlags(const CourseVersion &course);
    // Room in the row under the card for more page buttons.
    FlowLayout *buttonRow() const { return m_buttons; }

    // The server course whose name key equals that of `subject`; none
    // before the first good refresh.
    std::optional<TeacherCourseSummary> findRemoteCourse(const QString &subject) const;
    // Trimmed, without its version suffix, lower-cased, blank runs folded.
    static QString courseNameKey(const QString &subject);
    // The server no longer takes the teacher's sign-in.
    static bool isAuthFailure(const MarketplaceApiException &error);

    // The page's operations (public for its tests). Neither fails.
    QCoro::Task<void> refreshMarketplaceState(bool surfaceAuthErrors = true);
    QCoro::Task<void> pullLatestServerBundle(User user, CourseVersion course);

protected:
    bool event(QEvent *event) override;

private:
    void initialise();
    void retranslate();
    std::optional<User> currentUser() const;
    void showStudents(const std::vector<User> &students);
    void showCourses(const std::vector<CourseVersion> &courses);
    void showTrees(const std::vector<CourseStudentTreeInfo> &rows);
    // "Course deleted." on the card for kDeletedNoticeLifetime, in the
    // language of the moment; a message that replaced it stays.
    void showCourseDeletedNotice();
    void dropCourseDeletedNotice();
    void openCourseVersionPage(std::optional<qint64> courseVersionId);
    void openStudentSessions(const User &student, std::optional<qint64> courseVersionId);
    QCoro::Task<void> openAssignedStudentSessions(qint64 studentId, qint64 courseVersionId);

    AppContext *m_context = nullptr;
    std::shared_ptr<MarketplaceApiService> m_marketplaceApi;
    HomeSyncOperations m_sync;
    bool m_initialised = false;

    AppBar *m_bar;
    QToolButton *m_marketplaceButton;
    QToolButton *m_settingsButton;
    QToolButton *m_logoutButton;
    PersistentMessageCard *m_card;
    FlowLayout *m_buttons;
    QPushButton *m_loadCourseButton;
    QPushButton *m_requestsButton;
    QPushButton *m_promptsButton;
    CourseUploadFlow *m_uploadFlow = nullptr;
    CourseTileActions *m_tileActions = nullptr;
    struct Section;
    std::unique_ptr<Section> m_students;
    std::unique_ptr<Section> m_courses;
    std::unique_ptr<Section> m_trees;
    HomeSyncCycle *m_cycle;

    std::unique_ptr<QueryStream<std::vector<User>>> m_studentStream;
    std::unique_ptr<QueryStream<std::vector<CourseVersion>>> m_courseStream;
    std::unique_ptr<QueryStream<std::vector<CourseStudentTreeInfo>>> m_treeStream;
    std::vector<CourseTile *> m_tiles;
    std::vector<TeacherCourseSummary> m_serverCourses;
    std::vector<SubjectLabelSummary> m_subjectLabels;
    QSet<qint64> m_uploading;
    QSet<qint64> m_pulling;
    std::optional<QString> m_deletedNotice; // the card's text while it tells the deletion
    std::unique_ptr<PageTimer> m_deletedNoticeTimer;
};

} // namespace corvida
