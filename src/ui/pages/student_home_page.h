#pragma once

// The home of a signed-in student: the assigned courses with their
// progress, quit requests, "Take Server Copy" and "Take This Device Copy",
// and the home sync cycle with the study-mode heartbeat and the reload of
// the enrollment state after each good run. Every result and failure ends
// on the persistent message card.

#include "db/tables_accounts.h"
#include "services/client/marketplace_records.h"
#include "services/sync/student_course_removal.h"
#include "ui/pages/home_sync_operations.h"

#include <QCoroTask>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <map>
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
class CourseProgressTile;
class HomeSyncCycle;
class MarketplaceApiService;
class PersistentMessageCard;
template <typename T>
class QueryStream;

class StudentHomePage : public QWidget {
    Q_OBJECT

public:
    StudentHomePage(AppContext &context, HomeSyncOperations sync, QWidget *parent = nullptr);
    ~StudentHomePage() override;

    HomeSyncCycle *syncCycle() const { return m_cycle; }
    PersistentMessageCard *messageCard() const { return m_card; }

    // The page's operations (public for its tests).
    QCoro::Task<void> refreshRemoteEnrollmentState();
    QCoro::Task<void> requestQuitCourse(CourseVersion course);
    QCoro::Task<void> takeServerCopy();
    QCoro::Task<void> takeThisDeviceCopy();
    QCoro::Task<void> syncRemoteStudyMode(User user);

protected:
    bool event(QEvent *event) override;

private:
    struct CopyFlow;

    void initialise();
    void retranslate();
    std::optional<User> currentUser() const;
    void showCourses(const std::vector<CourseVersion> &courses);
    void refreshRows();
    void updateCopyButtons();
    void startTask(QCoro::Task<void> task, const QString &what);
    QCoro::Task<void> refreshLoginUiState(User user);
    QCoro::Task<void> runCopy(CopyFlow flow);
    // A sync took one of the student's courses off the device: the card
    // names it and says why (with any other removal shown just before).
    void showCourseRemoval(const StudentCourseRemoval &removal);
    // Whether the card still tells the removals, and tells them (again).
    bool tellsRemovals() const;
    void tellRemovals();
    // The card's notice of a pending quit, dropped by the enrollment
    // refresh that finds the quit no longer pending.
    void showQuitNotice(qint64 serverCourseId, const QString &text);
    void dropSettledQuitNotice();

    AppContext *m_context = nullptr;
    std::shared_ptr<MarketplaceApiService> m_marketplaceApi;
    HomeSyncOperations m_sync;
    bool m_initialised = false;

    AppBar *m_bar;
    QToolButton *m_marketplaceButton;
    QToolButton *m_settingsButton;
    QToolButton *m_logoutButton;
    PersistentMessageCard *m_card;
    QPushButton *m_serverCopyButton;
    QPushButton *m_deviceCopyButton;
    QLabel *m_empty;
    QWidget *m_list;
    QWidget *m_listArea = nullptr;
    QVBoxLayout *m_rows;
    HomeSyncCycle *m_cycle;

    std::unique_ptr<QueryStream<std::vector<CourseVersion>>> m_courses;
    std::vector<CourseProgressTile *> m_tiles;
    std::map<qint64, qint64> m_courseLinks;            // course version id -> server course id
    std::map<qint64, EnrollmentSummary> m_enrollments; // server course id -> enrollment
    QSet<qint64> m_pendingQuits;                       // server course ids
    // Refreshes of the enrollment state run side by side (start, login
    // sync, a quit sent), each with a ticket: one older than the last
    // applied sets nothing, and only the latest started may take a quit's
    // notice down.
    quint64 m_enrollmentRefreshes = 0;
    quint64 m_enrollmentRefreshApplied = 0;
    QSet<qint64> m_sending;                            // course version ids
    QString m_removalNotice;                           // the card's text while it tells removals
    std::vector<StudentCourseRemoval> m_removalsTold;  // what it tells, told again in a new language
    struct QuitNotice {
        qint64 serverCourseId = 0;
        QString text;
    };
    std::optional<QuitNotice> m_quitNotice;
};

} // namespace corvida
