#pragma once

// A teacher's upload of one local course version to the marketplace, run
// from the course tile of the teacher home: the folder checked (or the
// stored bundle taken when the folder is gone or only an outline), the
// server course found or made, the prompt metadata built into the bundle,
// nothing sent when the bundle is byte for byte the latest server version,
// the knowledge-point differences shown and confirmed, then the upload, the
// publish of an approved course and the record for the enrollment sync.
// Every outcome ends as one message on the page's card.
//
// The flow is a child of its page and touches the page's collaborators only
// while the page is still shown.

#include "db/tables_accounts.h"
#include "services/course/course_bundle_service.h"
#include "services/client/teacher_course_records.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace corvida {

class AppServices;
class MarketplaceApiService;
class PersistentMessageCard;
class TeacherMarketplaceUploadService;

class CourseUploadFlow : public QObject {
    Q_OBJECT

public:
    // What the flow works with, all belonging to the page.
    struct Collaborators {
        // The page: the flow's parent, the host of its dialog and the
        // widget whose being shown decides whether results still land.
        QWidget *page = nullptr;
        std::shared_ptr<AppServices> services;
        // The page's own client of the server.
        std::shared_ptr<MarketplaceApiService> api;
        // The page's uploading set (course version ids) and its redraw.
        QSet<qint64> *uploading = nullptr;
        std::function<void()> redraw;
        // The page's server course list, as looked up by a subject.
        std::function<std::optional<TeacherCourseSummary>(const QString &subject)> findRemoteCourse;
        PersistentMessageCard *card = nullptr;
        // Reloads the page's server course and label lists.
        std::function<QCoro::Task<void>(bool surfaceAuthErrors)> refreshMarketplaceState;
    };

    explicit CourseUploadFlow(Collaborators collaborators);
    ~CourseUploadFlow() override;

    // The tile's upload action.
    QCoro::Task<void> uploadCourseToMarketplace(User user, CourseVersion courseVersion);
    // The page's server course list as a refresh found it: the card's
    // "waiting for approval" notice goes once that wait is over.
    void serverCoursesRefreshed(const std::vector<TeacherCourseSummary> &courses);

private:
    QCoro::Task<QString> resolveUploadSourcePath(CourseVersion courseVersion);
    QCoro::Task<CourseKpDiffSummary> buildKpDiffAgainstLatestBundle(CourseBundleService bundles,
                                                                    CourseVersion courseVersion, QString subject,
                                                                    qint64 latestBundleVersionId);
    QCoro::Task<bool> confirmUploadWithKpDiff(QString subject, CourseKpDiffSummary diff);
    // Steps from the server course on; their failures reach the caller.
    QCoro::Task<void> uploadAndPublish(User user, CourseVersion courseVersion, QString uploadFolder);

    bool pageShown() const;
    void setPersistentMessage(const QString &text, bool isError = true);

    Collaborators m_with;
    QPointer<QWidget> m_page;
    QPointer<PersistentMessageCard> m_card;
    std::shared_ptr<TeacherMarketplaceUploadService> m_uploadService;
    struct ApprovalNotice {
        qint64 serverCourseId = 0;
        QString text;
    };
    std::optional<ApprovalNotice> m_approvalNotice;
};

} // namespace corvida
