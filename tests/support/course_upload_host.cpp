/*
 * Builds a page with a real CourseUploadFlow on it and runs uploads through it against the
 * harness's server. The flow's collaborators point back into the host, which records redraws,
 * refreshes and requests for the test to read. An upload runs detached: startUpload() returns when
 * it ends or opens a dialog, and upload() then answers that dialog and waits for the end through a
 * shared flag.
 */
#include "support/course_upload_host.h"

#include "app/app_pages.h"
#include "common/async.h"
#include "db/app_database.h"
#include "services/client/marketplace_api_service.h"
#include "state/app_services.h"
#include "support/course_folders.h"
#include "support/page_harness.h"
#include "support/test_env.h"
#include "ui/pages/course_upload_flow.h"
#include "ui/pages/teacher_home_page.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/persistent_message_card.h"

#include <QFileInfo>
#include <QPointer>
#include <QLabel>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace corvida::test {

namespace {

// Forwards to a real client and touches only the answer on its way back, so the server has handled
// the request even when the test turns its answer into something else.
class RewritingClient : public ApiHttpClient {
public:
    explicit RewritingClient(std::shared_ptr<UploadTraffic> traffic)
        : m_traffic(std::move(traffic)), m_real(buildFirstPartyApiHttpClient())
    {
    }

    QCoro::Task<ApiHttpResponse> send(ApiHttpRequest request) override
    {
        // A copy in the coroutine's own frame, which keeps the record alive across the await even
        // if this client is destroyed meanwhile.
        std::shared_ptr<UploadTraffic> traffic = m_traffic;
        ++traffic->sent;
        if (request.multipart) {
            QByteArrayList names;
            for (const MultipartField &field : *request.multipart) {
                names.append(field.name);
            }
            traffic->multipartNames.push_back(names);
        }
        // The request is copied rather than moved, because rewrite() still needs it after the
        // answer arrives.
        QCoro::Task<ApiHttpResponse> sent = m_real->send(request);
        ApiHttpResponse answer = co_await std::move(sent);
        // Looked up after the await, so a test may set or replace the function while a request is
        // under way.
        if (traffic->rewrite) {
            traffic->rewrite(request, answer);
        }
        co_return answer;
    }
    void close() override { m_real->close(); }

private:
    std::shared_ptr<UploadTraffic> m_traffic;
    std::shared_ptr<ApiHttpClient> m_real;
};

} // namespace

void installIdleTeacherHomeSyncRuns(PageHarness &harness)
{
    // Both operations end at once and make no request.
    harness.pages().setTeacherHomeSync([](const std::shared_ptr<AppServices> &) {
        return HomeSyncOperations{
            .runLoginSync = [](User, SyncProgressCallback) -> QCoro::Task<void> { co_return; },
            .runTimerSync = [](User) -> QCoro::Task<void> { co_return; },
        };
    });
}

CourseUploadHost::CourseUploadHost(PageHarness &harness)
    : harness(harness)
{
    page = new QWidget();
    page->setObjectName(QStringLiteral("upload_host_page"));
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *bar = new AppBar();
    bar->setTitle(QStringLiteral("Teacher: ") + harness.currentUser().value_or(User{}).username);
    bar->setActions(buildAppBarActionsWithClose(page, &harness.context()));
    layout->addWidget(bar);
    card = new PersistentMessageCard();
    auto *body = new QVBoxLayout();
    body->setContentsMargins(16, 16, 16, 16);
    body->addWidget(card);
    body->addStretch(1);
    layout->addLayout(body, 1);
    harness.navigator().push(page);
    PageHarness::settle();

    MarketplaceApiService::Options options;
    options.baseUrl = harness.server().baseUrl();
    // Captures the shared pointer by value, so every client the factory makes adds to the same
    // record.
    options.clientFactory = [traffic = traffic] { return std::make_shared<RewritingClient>(traffic); };
    CourseUploadFlow::Collaborators with;
    with.page = page;
    with.services = harness.services();
    with.api = std::make_shared<MarketplaceApiService>(harness.services()->secureStorage, options);
    // The flow gets the address of this set, and the lambdas below capture this, so the host must
    // stay in place while the flow can still call them.
    with.uploading = &uploading;
    with.redraw = [this] { ++redraws; };
    // Reads the member at each call and ignores the subject, so a test can change remoteCourse
    // between uploads.
    with.findRemoteCourse = [this](const QString &) { return remoteCourse; };
    with.card = card;
    with.refreshMarketplaceState = [this](bool surfaceAuthErrors) -> QCoro::Task<void> {
        refreshes.push_back(surfaceAuthErrors);
        co_return;
    };
    flow = new CourseUploadFlow(std::move(with));
}

QString CourseUploadHost::makeCourseFolder(const QString &name, const QString &outline) const
{
    return writeCourseFolder(QStringLiteral("courses/") + name, outline);
}

CourseVersion CourseUploadHost::localCourse(const QString &subject, const std::optional<QString> &sourcePath) const
{
    AppDatabase &db = *harness.services()->database;
    const qint64 id = db.createCourseVersion({.teacherId = harness.currentUser()->id,
                                              .subject = subject,
                                              .textbookText = kUploadOutline,
                                              .sourcePath = sourcePath});
    // Reads the row back, so the caller gets the course as the database stored it, with its new
    // id.
    return *db.getCourseVersionById(id);
}

void CourseUploadHost::startUpload(const CourseVersion &course)
{
    // Shared because the upload may still be waiting on its dialog after this function has
    // returned.
    auto done = std::make_shared<bool>(false);
    // Everything comes in as a parameter, since parameters are copied into the coroutine's frame
    // while captures would die with the lambda. The QPointer turns null if the flow is deleted
    // first.
    auto driver = [](QPointer<CourseUploadFlow> flow, User user, CourseVersion course,
                     std::shared_ptr<bool> done) -> QCoro::Task<void> {
        if (flow) {
            QCoro::Task<void> running = flow->uploadCourseToMarketplace(std::move(user), std::move(course));
            co_await std::move(running);
        }
        *done = true;
    };
    runDetached(driver(flow, *harness.currentUser(), course, done), QStringLiteral("Test upload"));
    EXPECT_TRUE(waitUntil([&] { return *done || harness.dialog() != nullptr; }, 20000));
    // Only an upload stopped at its dialog leaves its flag behind, for upload() to wait on after
    // answering.
    if (!*done) {
        m_running = done;
    }
}

void CourseUploadHost::upload(const CourseVersion &course, const QString &answer)
{
    // Without this, a run that opens no dialog would show the lines of the previous one.
    dialogLines.clear();
    startUpload(course);
    if (PageDialog *dialog = harness.dialog()) {
        EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("dialog_title"))->text(),
                  QStringLiteral("Confirm Course Upload"));
        dialogLines = dialog->findChild<QLabel *>(QStringLiteral("dialog_message"))->text().split(QLatin1Char('\n'));
        // An empty answer means that no dialog is expected. The assertion returns from upload() at
        // once, leaving the dialog open and unanswered.
        ASSERT_FALSE(answer.isEmpty()) << "an unexpected dialog";
        ASSERT_TRUE(harness.answerDialog(answer));
        // The lambda waits on this local copy of the flag, and a null one counts as finished.
        std::shared_ptr<bool> running = m_running;
        ASSERT_TRUE(waitUntil([&] { return !running || *running; }, 20000));
    }
    PageHarness::settle();
}

} // namespace corvida::test
