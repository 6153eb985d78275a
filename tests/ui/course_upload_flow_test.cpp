// A teacher's course upload against the in-process server with its real
// upload endpoints: the first upload, the same-hash skip, the
// knowledge-point dialog, the server's answers, and folders that are gone.
// Answers our server never gives are made by rewriting the server's own.

#include "common/hashing.h"
#include "db/app_database.h"
#include "platform/standard_folders.h"
#include "services/course/course_artifact_service.h"
#include "services/sync/enrollment_fingerprints.h"
#include "services/device/secure_storage_service.h"
#include "state/app_services.h"
#include "support/course_upload_host.h"
#include "support/page_harness.h"
#include "support/test_env.h"
#include "ui/pages/teacher_home_page.h"
#include "ui/widgets/persistent_message_card.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace corvida {
namespace {

void writeText(const QString &path, const QString &text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(text.toUtf8());
}

class CourseUploadFlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        teacher = harness.server().seedAccount(QStringLiteral("tess"), server::Role::Teacher);
        test::installIdleTeacherHomeSyncRuns(harness);
        harness.signIn(QStringLiteral("tess"));
        host = std::make_unique<test::CourseUploadHost>(harness);
    }

    AppDatabase &db() { return *harness.services()->database; }
    QString makeFolder(const QString &name) { return host->makeCourseFolder(name); }
    CourseVersion localCourse(const QString &subject, const std::optional<QString> &sourcePath)
    {
        return host->localCourse(subject, sourcePath);
    }
    void upload(const CourseVersion &course, const QString &answer = {}) { host->upload(course, answer); }

    qint64 serverCourse(const QString &subject, const QString &approval = QStringLiteral("approved"))
    {
        return harness.server().seedCourse(
            teacher.userId, {.subject = subject, .visibility = QStringLiteral("private"), .approvalStatus = approval});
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

    // The upload recorded for the enrollment sync: its hash and version.
    std::optional<std::pair<QString, qint64>> recordedUpload(qint64 serverCourseId)
    {
        const SecureStorageService &storage = *harness.services()->secureStorage;
        const qint64 serverTeacher = harness.currentUser()->remoteUserId.value_or(0);
        const std::optional<SyncItemState> state = storage.readSyncItemState(
            QString::fromLatin1(enrollmentsync::kTeacherUploadDomain), serverTeacher,
            enrollmentsync::teacherCourseScopeKey(serverCourseId));
        if (!state) {
            return std::nullopt;
        }
        return std::make_pair(state->contentHash,
                              storage.readInstalledCourseBundleVersion(serverCourseId, serverTeacher).value_or(0));
    }

    int uploads() { return harness.server().requestCount("POST", "/api/bundles/upload"); }
    std::optional<QString> message() const { return host->card->message(); }
    QStringList leftoverLatestZips() const
    {
        return QDir(StandardFolders::temporary()).entryList({QStringLiteral("bundle_latest_*")}, QDir::Files);
    }

    test::PageHarness harness;
    test::SeededAccount teacher;
    std::unique_ptr<test::CourseUploadHost> host;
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
        host->refreshes.clear();

        upload(course);

        EXPECT_TRUE(host->dialogLines.isEmpty());
        EXPECT_EQ(uploads(), before + 1);
        EXPECT_EQ(host->traffic->multipartNames.back(), QByteArrayList{"bundle"});
        EXPECT_EQ(message(), c.card);
        EXPECT_FALSE(host->card->isError());
        EXPECT_EQ(host->refreshes, std::vector<bool>{true});
        EXPECT_TRUE(host->uploading.isEmpty());
        EXPECT_EQ(db().getRemoteCourseId(course.id), courseId);
        const test::HttpAnswer versions = harness.server().get(
            "/api/teacher/courses/" + std::to_string(courseId) + "/bundle-versions", teacher.accessToken);
        ASSERT_EQ(versions.json.size(), 1u);
        EXPECT_EQ(QString::fromStdString(versions.json[0].value("hash", std::string())), preparedHash(course.id));
        EXPECT_EQ(recordedUpload(courseId),
                  std::make_pair(preparedHash(course.id), versions.json[0].value("bundle_version_id", qint64(0))));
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
    EXPECT_TRUE(host->dialogLines.isEmpty());
    EXPECT_EQ(uploads(), 1);
    EXPECT_EQ(message(), QStringLiteral("No file changes detected compared with latest version hash. No upload needed."));
    EXPECT_TRUE(host->uploading.isEmpty());

    // Only the prompt metadata changed: three zeros; cancelled.
    db().upsertStudentPromptProfile(harness.currentUser()->id, {.courseKey = folder, .studentId = std::nullopt},
                                    {.gradeLevel = QStringLiteral("6")});
    upload(course, QStringLiteral("dialog_cancel_button"));
    EXPECT_EQ(host->dialogLines, (QStringList{QStringLiteral("Course: Algebra"), QStringLiteral("KP added: 0"),
                                        QStringLiteral("KP deleted: 0"), QStringLiteral("KP updated: 0"),
                                        QStringLiteral("No KP changes detected. Only non-KP metadata changed."),
                                        QStringLiteral("Upload this as a new version?")}));
    EXPECT_EQ(message(), QStringLiteral("Upload cancelled by teacher."));
    EXPECT_EQ(uploads(), 1);
    EXPECT_TRUE(leftoverLatestZips().isEmpty()) << leftoverLatestZips().join(u',').toStdString();
    EXPECT_TRUE(host->uploading.isEmpty());

    // A changed lecture and a new point: counted, confirmed, uploaded.
    writeText(folder + QStringLiteral("/1.1_lecture.txt"), QStringLiteral("Counting, rewritten"));
    writeText(folder + QStringLiteral("/contents.txt"), test::kUploadOutline + QStringLiteral("1.3 (Taking away)\n"));
    writeText(folder + QStringLiteral("/1.3_lecture.txt"), QStringLiteral("Lecture 1.3"));
    test::run(harness.services()->courseArtifactService->rebuildCourseArtifacts(course.id, folder));
    upload(course, QStringLiteral("dialog_confirm_button"));
    EXPECT_EQ(host->dialogLines.mid(1, 4), (QStringList{QStringLiteral("KP added: 1"), QStringLiteral("KP deleted: 0"),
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
    const qint64 courseId = serverCourse(QStringLiteral("Algebra"));
    const CourseVersion course = localCourse(QStringLiteral("Algebra"), makeFolder(QStringLiteral("algebra")));
    struct Case {
        const char *name;
        Json uploadAnswer;
        QString card;
        bool asked; // the first upload has no latest version to compare with
        qint64 recordedVersion; // 0: nothing recorded
    };
    const Case cases[] = {
        {"unchanged", Json{{"status", "unchanged"}, {"bundle_version_id", 7}},
         QStringLiteral("No file changes detected. No upload needed."), false, 0},
        {"no version id", Json{{"status", "uploaded"}, {"bundle_version_id", 0}}, QStringLiteral("Bundle uploaded."),
         true, 0},
        {"no status", Json{{"bundle_version_id", 3.9}}, QStringLiteral("Bundle uploaded."), true, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Json rewritten = c.uploadAnswer;
        host->traffic->rewrite = [rewritten](const ApiHttpRequest &request, ApiHttpResponse &answer) {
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
        host->card->clear();
        const int before = uploads();
        upload(course, QStringLiteral("dialog_confirm_button"));
        EXPECT_EQ(uploads(), before + 1);
        EXPECT_EQ(message(), c.card);
        EXPECT_EQ(!host->dialogLines.isEmpty(), c.asked);
        const auto recorded = recordedUpload(courseId);
        EXPECT_EQ(recorded ? recorded->second : 0, c.recordedVersion);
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
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        upload(localCourse(QStringLiteral("Algebra"), c.sourcePath));
        EXPECT_EQ(message(), c.card);
        EXPECT_TRUE(host->card->isError());
        EXPECT_EQ(host->redraws, 0) << "the tile was never marked";
    }
    EXPECT_EQ(host->traffic->sent, 0) << "nothing sent";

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
    host->traffic->rewrite = [](const ApiHttpRequest &request, ApiHttpResponse &answer) {
        if (request.url.path() == QStringLiteral("/api/bundles/upload")) {
            answer.status = 500;
            answer.body = R"({"message":"Disk full."})";
        }
    };
    upload(course);
    EXPECT_EQ(message(), QStringLiteral("Upload failed: Disk full."));
    EXPECT_TRUE(host->card->isError());
    EXPECT_TRUE(host->uploading.isEmpty());
    EXPECT_EQ(host->redraws, 2) << "marked, then freed";
    EXPECT_TRUE(host->refreshes.empty());
    host->traffic->rewrite = nullptr;

    // A stored bundle that cannot be extracted for a scaffold folder: said,
    // and nothing sent.
    test::run(harness.services()->courseArtifactService->rebuildCourseArtifacts(course.id, folder));
    const std::optional<CourseArtifactManifest> manifest =
        test::run(harness.services()->courseArtifactService->readCourseArtifacts(course.id));
    ASSERT_TRUE(manifest);
    writeText(manifest->contentBundlePath, QStringLiteral("not a zip"));
    QFile::remove(folder + QStringLiteral("/1.1_lecture.txt"));
    const int sent = host->traffic->sent;
    upload(course);
    EXPECT_TRUE(message().value_or(QString()).startsWith(QStringLiteral("Upload failed: ")))
        << message().value_or("<none>").toStdString();
    EXPECT_EQ(host->traffic->sent, sent) << "nothing sent";

    harness.setLanguage(QStringLiteral("zh"));
    upload(course);
    EXPECT_TRUE(message().value_or(QString()).startsWith(QStringLiteral("上传失败：")));
    upload(localCourse(QStringLiteral("Algebra"), std::nullopt));
    EXPECT_EQ(message(), QStringLiteral("需要选择课程文件夹。"));
}

} // namespace
} // namespace corvida
