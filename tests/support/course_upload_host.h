#pragma once

// A page standing in for the teacher home around a CourseUploadFlow: its
// message card, uploading set, redraw count and marketplace-refresh record,
// with the flow's own client passing every request to the in-process server
// through a connection that can rewrite the answer under test.
//
//   test::CourseUploadHost host(harness);              // page pushed, flow built
//   const QString folder = host.makeCourseFolder(QStringLiteral("algebra"));
//   const CourseVersion course = host.localCourse(QStringLiteral("Algebra"), folder);
//   host.upload(course);                               // runs it to the end
//   host.card->message();

#include "db/tables_accounts.h"
#include "services/client/api_http_client.h"
#include "services/client/teacher_course_records.h"

#include <QByteArrayList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace corvida {
class CourseUploadFlow;
class PersistentMessageCard;
} // namespace corvida

namespace corvida::test {

class PageHarness;

// Teacher home sync runs that sync nothing (the page's own marketplace
// refresh stays) for the harness's teacher homes, so that a test's server
// traffic is its own.
void installIdleTeacherHomeSyncRuns(PageHarness &harness);

// The default outline of makeCourseFolder.
inline const QString kUploadOutline = QStringLiteral("1 Numbers\n1.1 (Counting)\n1.2 (Adding)\n");

// What the flow's connection saw, and what it changes.
struct UploadTraffic {
    // Called with every answer; may change it.
    std::function<void(const ApiHttpRequest &request, ApiHttpResponse &answer)> rewrite;
    // How many requests the flow's client sent.
    int sent = 0;
    // The part names of every multipart request, in order.
    std::vector<QByteArrayList> multipartNames;
};

class CourseUploadHost {
public:
    // The harness has a teacher signed in.
    explicit CourseUploadHost(PageHarness &harness);

    // A course folder below the test root with the outline ("contents.txt")
    // and "<id>_lecture.txt" for every point.
    QString makeCourseFolder(const QString &name, const QString &outline = kUploadOutline) const;
    // A local course version of the signed-in teacher.
    CourseVersion localCourse(const QString &subject, const std::optional<QString> &sourcePath) const;

    // Runs the upload to its end. A dialog it opens is answered with
    // `answer` ("dialog_confirm_button" or "dialog_cancel_button") after
    // its lines are kept in dialogLines; an unexpected one fails the test.
    void upload(const CourseVersion &course, const QString &answer = {});
    // Starts the upload and returns once it has finished or opened its dialog.
    void startUpload(const CourseVersion &course);

    PageHarness &harness;
    std::shared_ptr<UploadTraffic> traffic = std::make_shared<UploadTraffic>();
    QWidget *page = nullptr;
    PersistentMessageCard *card = nullptr;
    CourseUploadFlow *flow = nullptr;
    QSet<qint64> uploading;
    int redraws = 0;
    std::vector<bool> refreshes; // surfaceAuthErrors of each refresh
    std::optional<TeacherCourseSummary> remoteCourse; // what the page's list gives for any subject
    QStringList dialogLines;

private:
    std::shared_ptr<bool> m_running; // the upload waiting on its dialog
};

} // namespace corvida::test
