// A teacher's course upload against the in-process server with its real
// upload endpoints: the first upload, the same-hash skip, the
// knowledge-point dialog, the server's answers, and folders that are gone.
// Answers our server never gives are made by a client that passes every
// request to the server and rewrites the one answer under test.

#include "common/hashing.h"
#include "db/app_database.h"
#include "platform/standard_folders.h"
#include "services/api_http_client.h"
#include "services/course_artifact_service.h"
#include "services/marketplace_api_service.h"
#include "state/app_services.h"
#include "support/page_harness.h"
#include "support/test_env.h"
#include "ui/pages/course_upload_flow.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/persistent_message_card.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace corvida {
namespace {

const QString kOutline = QStringLiteral("1 Numbers\n1.1 (Counting)\n1.2 (Adding)\n");

void writeText(const QString &path, const QString &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(text.toUtf8());
}

// What the rewriting client saw and what it changes.
struct Traffic {
    // Called with every answer; may change it.
    std::function<void(const ApiHttpRequest &request, ApiHttpResponse &answer)> rewrite;
    // The part names of every multipart request, in order.
    std::vector<QByteArrayList> multipartNames;
};

class RewritingClient : public ApiHttpClient {
public:
    explicit RewritingClient(std::shared_ptr<Traffic> traffic)
        : m_traffic(std::move(traffic)), m_real(buildFirstPartyApiHttpClient())
    {
    }

    QCoro::Task<ApiHttpResponse> send(ApiHttpRequest request) override
    {
        std::shared_ptr<Traffic> traffic = m_traffic;
        if (request.multipart) {
            QByteArrayList names;
            for (const MultipartField &field : *request.multipart) {
                names.append(field.name);
            }
            traffic->multipartNames.push_back(names);
        }
        QCoro::Task<ApiHttpResponse> sent = m_real->send(request);
        ApiHttpResponse answer = co_await std::move(sent);
        if (traffic->rewrite) {
            traffic->rewrite(request, answer);
        }
        co_return answer;
    }
    void close() override { m_real->close(); }

private:
    std::shared_ptr<Traffic> m_traffic;
    std::shared_ptr<ApiHttpClient> m_real;
};

class CourseUploadFlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        teacher = harness.server().seedAccount(QStringLiteral("tess"), server::Role::Teacher);
        harness.signIn(QStringLiteral("tess"));
        page = new QWidget();
        auto *layout = new QVBoxLayout(page);
        card = new PersistentMessageCard();
        layout->addWidget(card);
        layout->addStretch(1);
        harness.navigator().push(page);
        harness.settle();

        MarketplaceApiService::Options options;
        options.baseUrl = harness.server().baseUrl();
        options.clientFactory = [traffic = traffic] { return std::make_shared<RewritingClient>(traffic); };
        CourseUploadFlow::Collaborators with;
        with.page = page;
        with.services = harness.services();
        with.api = std::make_shared<MarketplaceApiService>(harness.services()->secureStorage, options);
        with.uploading = &uploading;
        with.redraw = [this] { ++redraws; };
        with.findRemoteCourse = [this](const QString &) { return remoteCourse; };
        with.card = card;
        with.refreshMarketplaceState = [this](bool surfaceAuthErrors) -> QCoro::Task<void> {
            refreshes.push_back(surfaceAuthErrors);
            co_return;
        };
        flow = new CourseUploadFlow(std::move(with));
    }

    AppDatabase &db() { return *harness.services()->database; }

    // A course folder with the outline and a lecture per point.
    QString makeFolder(const QString &name, const QString &outline = kOutline)
    {
        const QString folder = test::testRoot() + QStringLiteral("/courses/") + name;
        writeText(folder + QStringLiteral("/contents.txt"), outline);
        for (const QString &line : outline.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QString id = line.section(QLatin1Char(' '), 0, 0);
            writeText(folder + QLatin1Char('/') + id + QStringLiteral("_lecture.txt"), QStringLiteral("Lecture ") + id);
        }
        return folder;
    }

    CourseVersion localCourse(const QString &subject, const std::optional<QString> &sourcePath)
    {
        const qint64 id = db().createCourseVersion(
            {.teacherId = harness.currentUser()->id, .subject = subject, .textbookText = kOutline, .sourcePath = sourcePath});
        return *db().getCourseVersionById(id);
    }

    qint64 serverCourse(const QString &subject, const QString &approval = QStringLiteral("approved"))
    {
        return harness.server().seedCourse(
            teacher.userId, {.subject = subject, .visibility = QStringLiteral("private"), .approvalStatus = approval});
    }

    // Runs the upload; a dialog it opens is answered with `answer`
    // ("dialog_confirm_button" or "dialog_cancel_button") after its lines
    // are kept in `dialogLines`.
    void upload(const CourseVersion &course, const QString &answer = {})
    {
        dialogLines.clear();
        bool done = false;
        auto driver = [&]() -> QCoro::Task<void> {
            co_await flow->uploadCourseToMarketplace(*harness.currentUser(), course);
            done = true;
        };
        QCoro::Task<void> running = driver();
        ASSERT_TRUE(test::waitUntil([&] { return done || harness.dialog() != nullptr; }, 20000));
        if (!done) {
            PageDialog *dialog = harness.dialog();
            EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("dialog_title"))->text(),
                      QStringLiteral("Confirm Course Upload"));
            dialogLines = dialog->findChild<QLabel *>(QStringLiteral("dialog_message"))->text().split(QLatin1Char('\n'));
            ASSERT_FALSE(answer.isEmpty()) << "an unexpected dialog";
            ASSERT_TRUE(harness.answerDialog(answer));
            ASSERT_TRUE(test::waitUntil([&] { return done; }, 20000));
        }
        harness.settle();
    }

    // The SHA-256 of the bundle the flow prepared for the course version.
    QString preparedHash(qint64 courseVersionId)
    {
        const std::optional<CourseArtifactManifest> manifest =
            test::run(harness.services()->courseArtifactService->readCourseArtifacts(courseVersionId));
        if (!manifest) {
            return {};
        }
        QFile file(QFileInfo(manifest->contentBundlePath).absolutePath() + QStringLiteral("/sync_upload_bundle.zip"));
        return file.open(QIODevice::ReadOnly) ? sha256Hex(file.readAll()) : QString();
    }

    int uploads() { return harness.server().requestCount("POST", "/api/bundles/upload"); }
    std::optional<QString> message() const { return card->message(); }
    QStringList leftoverLatestZips() const
    {
        return QDir(StandardFolders::temporary()).entryList({QStringLiteral("bundle_latest_*")}, QDir::Files);
    }

    test::PageHarness harness;
    test::SeededAccount teacher;
    std::shared_ptr<Traffic> traffic = std::make_shared<Traffic>();
    QWidget *page = nullptr;
    PersistentMessageCard *card = nullptr;
    CourseUploadFlow *flow = nullptr;
    QSet<qint64> uploading;
    int redraws = 0;
    std::vector<bool> refreshes;
    std::optional<TeacherCourseSummary> remoteCourse;
    QStringList dialogLines;
};

TEST_F(CourseUploadFlowTest, TheFirstUploadGoesStraightOnAndTheCardFollowsTheApproval)
{
    struct Case {
        const char *subject;
        const char *approval;
        QString card;
        bool published;
    };
    const Case cases[] = {
        {"Algebra", "approved", QStringLiteral("Bundle uploaded."), true},
        {"Botany", "pending",
         QStringLiteral("Upload saved. Waiting for subject-admin approval before the course can be public."), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.subject);
        const QString subject = QString::fromUtf8(c.subject);
        const qint64 courseId = serverCourse(subject, QString::fromUtf8(c.approval));
        const CourseVersion course = localCourse(subject, makeFolder(subject));
        const int before = uploads();
        refreshes.clear();

        upload(course);

        EXPECT_TRUE(dialogLines.isEmpty());
        EXPECT_EQ(uploads(), before + 1);
        EXPECT_EQ(traffic->multipartNames.back(), QByteArrayList{"bundle"});
        EXPECT_EQ(message(), c.card);
        EXPECT_FALSE(card->isError());
        EXPECT_EQ(refreshes, std::vector<bool>{true});
        EXPECT_TRUE(uploading.isEmpty());
        EXPECT_EQ(db().getRemoteCourseId(course.id), courseId);
        const test::HttpAnswer versions = harness.server().get(
            "/api/teacher/courses/" + std::to_string(courseId) + "/bundle-versions", teacher.accessToken);
        ASSERT_EQ(versions.json.size(), 1u);
        EXPECT_EQ(QString::fromStdString(versions.json[0].value("hash", std::string())), preparedHash(course.id));
        EXPECT_EQ(harness.server().requestCount("POST", "/api/teacher/courses/" + std::to_string(courseId) + "/publish"),
                  c.published ? 1 : 0);
    }
}

TEST_F(CourseUploadFlowTest, NothingChangedSendsNothingAndAKnowledgePointChangeIsShownFirst)
{
    serverCourse(QStringLiteral("Algebra"));
    const QString folder = makeFolder(QStringLiteral("algebra"));
    const CourseVersion course = localCourse(QStringLiteral("Algebra"), folder);
    upload(course);
    ASSERT_EQ(uploads(), 1);

    // Nothing changed: no dialog, no upload.
    upload(course);
    EXPECT_TRUE(dialogLines.isEmpty());
    EXPECT_EQ(uploads(), 1);
    EXPECT_EQ(message(), QStringLiteral("No file changes detected compared with latest version hash. No upload needed."));
    EXPECT_TRUE(uploading.isEmpty());

    // Only the prompt metadata changed: three zeros; cancelled.
    db().upsertStudentPromptProfile(harness.currentUser()->id, {.courseKey = folder, .studentId = std::nullopt},
                                    {.gradeLevel = QStringLiteral("6")});
    upload(course, QStringLiteral("dialog_cancel_button"));
    EXPECT_EQ(dialogLines, (QStringList{QStringLiteral("Course: Algebra"), QStringLiteral("KP added: 0"),
                                        QStringLiteral("KP deleted: 0"), QStringLiteral("KP updated: 0"),
                                        QStringLiteral("No KP changes detected. Only non-KP metadata changed."),
                                        QStringLiteral("Upload this as a new version?")}));
    EXPECT_EQ(message(), QStringLiteral("Upload cancelled by teacher."));
    EXPECT_EQ(uploads(), 1);
    EXPECT_TRUE(leftoverLatestZips().isEmpty()) << leftoverLatestZips().join(u',').toStdString();
    EXPECT_TRUE(uploading.isEmpty());

    // A changed lecture and a new point: counted, confirmed, uploaded.
    writeText(folder + QStringLiteral("/1.1_lecture.txt"), QStringLiteral("Counting, rewritten"));
    writeText(folder + QStringLiteral("/contents.txt"), kOutline + QStringLiteral("1.3 (Taking away)\n"));
    writeText(folder + QStringLiteral("/1.3_lecture.txt"), QStringLiteral("Lecture 1.3"));
    test::run(harness.services()->courseArtifactService->rebuildCourseArtifacts(course.id, folder));
    upload(course, QStringLiteral("dialog_confirm_button"));
    EXPECT_EQ(dialogLines.mid(1, 4), (QStringList{QStringLiteral("KP added: 1"), QStringLiteral("KP deleted: 0"),
                                                  QStringLiteral("KP updated: 1"),
                                                  QStringLiteral("Detected changes against the latest server version.")}));
    EXPECT_EQ(uploads(), 2);
    EXPECT_EQ(message(), QStringLiteral("Bundle uploaded."));
    EXPECT_TRUE(leftoverLatestZips().isEmpty());

    harness.setLanguage(QStringLiteral("zh"));
    writeText(folder + QStringLiteral("/1.2_lecture.txt"), QStringLiteral("Adding, rewritten"));
    test::run(harness.services()->courseArtifactService->rebuildCourseArtifacts(course.id, folder));
    upload(course, QStringLiteral("dialog_confirm_button"));
    EXPECT_EQ(message(), QStringLiteral("课程包已上传。"));
}

TEST_F(CourseUploadFlowTest, AnswersOurServerNeverGivesAreReadSafely)
{
    serverCourse(QStringLiteral("Algebra"));
    const CourseVersion course = localCourse(QStringLiteral("Algebra"), makeFolder(QStringLiteral("algebra")));
    struct Case {
        const char *name;
        Json uploadAnswer;
        QString card;
        bool asked; // the first upload has no latest version to compare with
    };
    const Case cases[] = {
        {"unchanged", Json{{"status", "unchanged"}, {"bundle_version_id", 7}},
         QStringLiteral("No file changes detected. No upload needed."), false},
        {"no version id", Json{{"status", "uploaded"}, {"bundle_version_id", 0}}, QStringLiteral("Bundle uploaded."),
         true},
        {"no status", Json{{"bundle_version_id", 3.9}}, QStringLiteral("Bundle uploaded."), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Json rewritten = c.uploadAnswer;
        traffic->rewrite = [rewritten](const ApiHttpRequest &request, ApiHttpResponse &answer) {
            if (request.url.path() == QStringLiteral("/api/bundles/upload")) {
                answer.body = QByteArray::fromStdString(rewritten.dump());
            } else if (request.url.path().endsWith(QStringLiteral("/bundle-versions"))) {
                // A latest version listed without its hash is never taken
                // as the same bytes.
                Json versions = Json::parse(answer.body.toStdString());
                for (Json &version : versions) {
                    version["hash"] = "";
                }
                answer.body = QByteArray::fromStdString(versions.dump());
            }
        };
        card->clear();
        const int before = uploads();
        upload(course, QStringLiteral("dialog_confirm_button"));
        EXPECT_EQ(uploads(), before + 1);
        EXPECT_EQ(message(), c.card);
        EXPECT_EQ(!dialogLines.isEmpty(), c.asked);
    }
}

TEST_F(CourseUploadFlowTest, AFolderThatIsGoneBlocksOrFallsBackOnTheStoredBundle)
{
    serverCourse(QStringLiteral("Algebra"));
    const QString gone = test::testRoot() + QStringLiteral("/courses/gone");
    struct Case {
        const char *name;
        std::optional<QString> sourcePath;
        QString card;
    };
    const Case cases[] = {
        {"no folder", QStringLiteral("   "), QStringLiteral("Course folder is required.")},
        {"a folder that is gone", gone,
         QStringLiteral("Upload blocked: local course folder is invalid.\nFolder not found: ") + gone},
    };
    harness.server().clearRequests();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        upload(localCourse(QStringLiteral("Algebra"), c.sourcePath));
        EXPECT_EQ(message(), c.card);
        EXPECT_TRUE(card->isError());
        EXPECT_EQ(redraws, 0) << "the tile was never marked";
    }
    EXPECT_TRUE(harness.server().requests().empty()) << "nothing sent";

    // A scaffold (the outline alone) with a stored bundle uploads the bundle.
    const QString folder = makeFolder(QStringLiteral("scaffold"));
    const CourseVersion course = localCourse(QStringLiteral("Algebra"), folder);
    test::run(harness.services()->courseArtifactService->rebuildCourseArtifacts(course.id, folder));
    QFile::remove(folder + QStringLiteral("/1.1_lecture.txt"));
    QFile::remove(folder + QStringLiteral("/1.2_lecture.txt"));
    upload(course);
    EXPECT_EQ(message(), QStringLiteral("Bundle uploaded."));
    EXPECT_EQ(uploads(), 1);
}

TEST_F(CourseUploadFlowTest, FailuresSayUploadFailedAndFreeTheTile)
{
    serverCourse(QStringLiteral("Algebra"));
    const QString folder = makeFolder(QStringLiteral("algebra"));
    const CourseVersion course = localCourse(QStringLiteral("Algebra"), folder);

    // The upload answered 500.
    traffic->rewrite = [](const ApiHttpRequest &request, ApiHttpResponse &answer) {
        if (request.url.path() == QStringLiteral("/api/bundles/upload")) {
            answer.status = 500;
            answer.body = R"({"message":"Disk full."})";
        }
    };
    upload(course);
    EXPECT_EQ(message(), QStringLiteral("Upload failed: Disk full."));
    EXPECT_TRUE(card->isError());
    EXPECT_TRUE(uploading.isEmpty());
    EXPECT_EQ(redraws, 2) << "marked, then freed";
    EXPECT_TRUE(refreshes.empty());
    traffic->rewrite = nullptr;

    // A stored bundle that cannot be extracted for a scaffold folder: said,
    // and nothing sent.
    test::run(harness.services()->courseArtifactService->rebuildCourseArtifacts(course.id, folder));
    const std::optional<CourseArtifactManifest> manifest =
        test::run(harness.services()->courseArtifactService->readCourseArtifacts(course.id));
    ASSERT_TRUE(manifest);
    writeText(manifest->contentBundlePath, QStringLiteral("not a zip"));
    QFile::remove(folder + QStringLiteral("/1.1_lecture.txt"));
    harness.server().clearRequests();
    upload(course);
    EXPECT_TRUE(message().value_or(QString()).startsWith(QStringLiteral("Upload failed: ")))
        << message().value_or("<none>").toStdString();
    EXPECT_TRUE(harness.server().requests().empty());

    harness.setLanguage(QStringLiteral("zh"));
    upload(course);
    EXPECT_TRUE(message().value_or(QString()).startsWith(QStringLiteral("上传失败：")));
    upload(localCourse(QStringLiteral("Algebra"), std::nullopt));
    EXPECT_EQ(message(), QStringLiteral("需要选择课程文件夹。"));
}

} // namespace
} // namespace corvida
