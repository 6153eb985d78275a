#pragma once

// The teacher home's course tile actions that tie a course version to its
// server course: its subject labels, its bundle versions and its deletion.
// A child object of the page with its collaborators given explicitly; each
// reports on the page's message card, and a failure the actions leave
// unhandled is logged with the page left as it was.

#include "db/tables_accounts.h"
#include "services/client/marketplace_records.h"
#include "services/client/teacher_course_records.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace corvida {

class AppContext;

class MarketplaceApiService;
class TeacherCourseAdmin;

class CourseTileActions : public QObject {
    Q_OBJECT

public:
    struct Collaborators {
        // The page: the parent, the host of the dialogs and the widget
        // whose being shown decides whether results still land.
        QWidget *page = nullptr;
        // The app the pages it opens belong to.
        AppContext *app = nullptr;
        std::shared_ptr<TeacherCourseAdmin> admin;
        // The page's own client, handed to the bundle versions page.
        std::shared_ptr<MarketplaceApiService> api;
        // The page's marketplace state.
        std::function<std::vector<SubjectLabelSummary>()> subjectLabels;
        std::function<std::optional<TeacherCourseSummary>(const QString &subject)> findRemoteCourse;
        std::function<QCoro::Task<void>(bool surfaceAuthErrors)> refreshMarketplaceState;
        // The page's message card.
        std::function<void(const QString &text, bool isError)> setMessage;
        // A deletion went through; the page tells it.
        std::function<void()> courseDeleted;
    };

    explicit CourseTileActions(Collaborators collaborators);
    ~CourseTileActions() override;

    QCoro::Task<void> editCourseSubjectLabels(CourseVersion course);
    // `tile`: the tile the deletion started from; its card texts only land
    // while it is shown.
    QCoro::Task<void> confirmDeleteCourse(QPointer<QWidget> tile, CourseVersion course);
    QCoro::Task<void> openBundleVersionsPage(CourseVersion course);

    // Starts one of the above as the page's task.
    void start(QCoro::Task<void> task, const QString &what);

private:
    bool pageShown() const;

    Collaborators m_with;
};

} // namespace corvida
