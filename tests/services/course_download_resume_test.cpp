// A course bundle the enrollment sync downloads (Take Server Copy's force
// pull, a student's pull of a new version at login) through a proxy that
// cuts the connection, against our own server: it resumes where it stopped,
// shows that it does, and when every send is cut it gives up saying so,
// with the course on the device as it was and nothing left behind.

#include "enrollment_sync_fixture.h"

#include "common/errors.h"
#include "services/client/bundle_download.h"
#include "support/cutting_relay.h"

#include <limits>

namespace corvida::test {
namespace {

class CourseDownloadResume : public EnrollmentSyncFixture {
protected:
    std::vector<std::chrono::milliseconds> pauses;
    std::vector<SyncProgress> shown;

    // A bundle of some megabytes: a cut a third of the way in leaves a lot
    // to keep. Uploaded by the teacher's own client, which waits out a
    // server slowed by a loaded machine as the app does.
    Uploaded uploadLargeCourse(const QString &outline, const QStringList &ids, std::optional<qint64> courseId = {})
    {
        const qint64 target = courseId.value_or(t.course);
        const QByteArray bytes = buildCourseBundle(QStringLiteral("large%1").arg(target), outline, ids, std::nullopt,
                                                   3 * 1024 * 1024 / int(ids.size()));
        const QString path = testRoot() + QStringLiteral("/large_upload.zip");
        writeBytes(path, bytes);
        OpenedSecureStorage teacherStore = makeOpenedSecureStorage();
        teacherStore.service->writeAuthTokens(t.teacher.accessToken, t.teacher.refreshToken);
        const MarketplaceApiService teacher(teacherStore.service, {.baseUrl = t.server.baseUrl()});
        const qint64 slot = run(teacher.ensureBundle(target, QString())).bundleId;
        const Json answer = run(teacher.uploadBundle(path, slot, QStringLiteral("course")));
        return {answer.value("bundle_version_id", qint64(0)), sha256Hex(bytes), bytes.size()};
    }

    // The student's enrollment sync with its artifact downloads through the
    // relay; pauses recorded, not waited.
    std::unique_ptr<EnrollmentSyncService> syncThrough(const CuttingRelay &relay)
    {
        const auto api = std::make_shared<ArtifactSyncApiService>(
            storage.service, ArtifactSyncApiService::Options{
                                 .baseUrl = relay.baseUrl(),
                                 .sleep = [this](std::chrono::milliseconds pause) -> QCoro::Task<void> {
                                     pauses.push_back(pause);
                                     co_return;
                                 }});
        return std::make_unique<EnrollmentSyncService>(api, artifacts, courses, db, marketplace, prompts,
                                                       storage.service,
                                                       EnrollmentSyncService::Options{.now = [this] { return now; }});
    }

    SyncProgressCallback recordProgress()
    {
        return [this](const SyncProgress &progress) { shown.push_back(progress); };
    }

    // The two ways a course comes down: Take Server Copy's force pull, and
    // the login run's pass over the server's list.
    enum class Pull { takeServerCopy, loginRun };

    QCoro::Task<SyncRunStats> pull(EnrollmentSyncService &sync, Pull how)
    {
        if (how == Pull::takeServerCopy) {
            return sync.forcePullFromServer(studentUser(), recordProgress());
        }
        const std::vector<ArtifactState1Item> items = run(sync.readCanonicalRemoteState1()).items;
        return sync.syncFromCanonicalState1(studentUser(), items, recordProgress());
    }

    std::vector<int> downloadStatuses(const char *path = "/api/artifacts/download") const
    {
        std::vector<int> statuses;
        for (const server::RequestRecord &record : t.server.requests()) {
            if (record.path == path) {
                statuses.push_back(record.status);
            }
        }
        return statuses;
    }

    // The messages shown, each once in a row.
    QStringList messages() const
    {
        QStringList texts;
        for (const SyncProgress &progress : shown) {
            if (texts.isEmpty() || texts.last() != progress.message) {
                texts << progress.message;
            }
        }
        return texts;
    }

    static QStringList partialFiles()
    {
        return QDir(StandardFolders::temporary()).entryList({QStringLiteral("*.part")}, QDir::Files);
    }


    // The titles of the linked course's knowledge points, in order.
    QStringList courseTitles(std::optional<qint64> remoteCourseId = {})
    {
        QStringList titles;
        if (const std::optional<CourseVersion> course = linkedCourse(remoteCourseId.value_or(t.course))) {
            for (const CourseNode &node : db->getCourseNodes(course->id)) {
                titles << node.title;
            }
        }
        return titles;
    }
};

// Take Server Copy installs the course, then a new version comes down at
// login over it: each cut once a third of the way in.
TEST_F(CourseDownloadResume, ACourseDownloadCutOnceResumesWithLittleSentTwiceAndShowsItResuming)
{
    enroll(t.course);
    const struct {
        const char *name;
        Pull how;
        QStringList points;
    } cases[] = {
        {"Take Server Copy", Pull::takeServerCopy,
         {QStringLiteral("Numbers"), QStringLiteral("Fractions"), QStringLiteral("Decimals")}},
        {"a new version at login", Pull::loginRun,
         {QStringLiteral("Numbers"), QStringLiteral("Fractions"), QStringLiteral("Decimals"),
          QStringLiteral("Percentages")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList outline;
        QStringList ids;
        for (qsizetype i = 0; i < c.points.size(); ++i) {
            ids << QString::number(i + 1);
            outline << ids.last() + u' ' + c.points[i];
        }
        const Uploaded bundle = uploadLargeCourse(outline.join(u'\n'), ids);
        ASSERT_GT(bundle.size, 1024 * 1024);
        const std::vector<int> before = downloadStatuses();
        shown.clear();
        pauses.clear();
        CuttingRelay relay(quint16(t.server.port()), {.cutAfter = bundle.size / 3, .cuts = 1});
        const std::unique_ptr<EnrollmentSyncService> sync = syncThrough(relay);

        EXPECT_EQ(run(pull(*sync, c.how)).downloadedCount(), 1);

        EXPECT_EQ(courseTitles(), c.points);
        EXPECT_EQ(itemState(t.course)->contentHash, bundle.hash);
        EXPECT_EQ(run(artifacts->computeStoredContentBundleByteHash(linkedCourse(t.course)->id)), bundle.hash);
        EXPECT_EQ(relay.cutsMade(), 1);
        std::vector<int> statuses = downloadStatuses();
        statuses.erase(statuses.begin(), statuses.begin() + qsizetype(before.size()));
        EXPECT_EQ(statuses, (std::vector<int>{200, 206}));
        EXPECT_LT(relay.answerBytes(), bundle.size + bundle.size / 10); // the first third is not sent again
        EXPECT_EQ(pauses.size(), 1u);
        EXPECT_TRUE(temporaryBundles().isEmpty());
        EXPECT_TRUE(partialFiles().isEmpty());

        // The bar goes on from the bytes kept, under a text saying so.
        EXPECT_EQ(messages(), (QStringList{QStringLiteral("Downloading course \"Algebra\"..."),
                                           QStringLiteral("The connection was cut; resuming the download of course "
                                                          "\"Algebra\" where it stopped (try 2 of 5)...")}));
        qint64 kept = 0;
        for (const SyncProgress &progress : shown) {
            ASSERT_TRUE(progress.done && progress.total);
            EXPECT_EQ(*progress.total, bundle.size);
            EXPECT_GE(*progress.done, kept) << "the bar went back";
            kept = *progress.done;
            if (progress.message.contains(QLatin1String("resuming"))) {
                EXPECT_GT(*progress.done, 0);
            }
        }
        EXPECT_EQ(kept, bundle.size);
    }
}

// A course cut on every send, Take Server Copy's or at login: after its five
// sends the run fails saying so, and the course installed before is what
// the device keeps.
TEST_F(CourseDownloadResume, ACourseDownloadCutEveryTimeGivesUpAfterItsSendsAndKeepsTheCourseAsItWas)
{
    enroll(t.course);
    const Uploaded installed = uploadCourse(t.course);
    run(service.forcePullFromServer(studentUser()));
    const std::optional<CourseVersion> course = linkedCourse(t.course);
    ASSERT_TRUE(course);
    const QStringList titles = courseTitles();
    ASSERT_EQ(titles, (QStringList{QStringLiteral("Numbers"), QStringLiteral("Fractions")}));
    const Uploaded newer = uploadLargeCourse(QStringLiteral("1 Numbers\n2 Fractions\n3 Decimals"),
                                             {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")});

    for (const Pull how : {Pull::takeServerCopy, Pull::loginRun}) {
        SCOPED_TRACE(how == Pull::takeServerCopy ? "Take Server Copy" : "at login");
        const std::vector<int> before = downloadStatuses();
        shown.clear();
        pauses.clear();
        CuttingRelay relay(quint16(t.server.port()),
                           {.cutAfter = newer.size / 8, .cuts = std::numeric_limits<int>::max()});
        const std::unique_ptr<EnrollmentSyncService> sync = syncThrough(relay);

        try {
            run(pull(*sync, how));
            ADD_FAILURE() << "a download cut every time succeeded";
        } catch (const ArtifactSyncApiException &error) {
            EXPECT_EQ(error.message(),
                      QStringLiteral("Course \"Algebra\" could not be downloaded: the connection was cut each of the 5 "
                                     "times the download was tried. The course on this device stays as it was."));
            EXPECT_TRUE(error.detail().contains(QLatin1String("Connection closed mid-answer."))) << error.detail().toStdString();
        }
        EXPECT_EQ(relay.cutsMade(), 5);
        std::vector<int> statuses = downloadStatuses();
        statuses.erase(statuses.begin(), statuses.begin() + qsizetype(before.size()));
        EXPECT_EQ(statuses, (std::vector<int>{200, 206, 206, 206, 206}));
        EXPECT_EQ(pauses.size(), 4u);
        EXPECT_EQ(messages().last(), QStringLiteral("The connection was cut; resuming the download of course "
                                                    "\"Algebra\" where it stopped (try 5 of 5)..."));

        // The stored course is the one installed before.
        ASSERT_TRUE(linkedCourse(t.course));
        EXPECT_EQ(linkedCourse(t.course)->id, course->id);
        EXPECT_EQ(courseTitles(), titles);
        EXPECT_EQ(run(artifacts->computeStoredContentBundleByteHash(course->id)), installed.hash);
        EXPECT_EQ(itemState(t.course)->contentHash, installed.hash);
        EXPECT_EQ(storage.service->readInstalledCourseBundleVersion(t.course, serverStudent()),
                  installed.bundleVersionId);
        EXPECT_TRUE(temporaryBundles().isEmpty());
        EXPECT_TRUE(partialFiles().isEmpty());
    }
}

// Take Server Copy of two courses asks for both in one batch; a cut under
// the batch's answer costs that batch only: each course then comes down
// alone through the resumable download (the first one cut too, and resumed)
// and both are installed.
TEST_F(CourseDownloadResume, AForcePullWhoseBatchIsCutFetchesEachCourseAloneResumablyAndImportsBoth)
{
    enroll(t.course);
    const qint64 other = addServerCourse(QStringLiteral("Biology"));
    const Uploaded algebra = uploadLargeCourse(QStringLiteral("1 Numbers\n2 Fractions"),
                                               {QStringLiteral("1"), QStringLiteral("2")});
    const Uploaded biology = uploadLargeCourse(QStringLiteral("1 Cells\n2 Plants"),
                                               {QStringLiteral("1"), QStringLiteral("2")}, other);
    ASSERT_GT(algebra.size, 1024 * 1024);
    ASSERT_GT(biology.size, 1024 * 1024);
    const qint64 cutAfter = std::min(algebra.size, biology.size) / 3;
    // The batch's answer is cut, then the first course's own download.
    CuttingRelay relay(quint16(t.server.port()), {.cutAfter = cutAfter, .cuts = 2});
    const std::unique_ptr<EnrollmentSyncService> sync = syncThrough(relay);

    EXPECT_EQ(run(pull(*sync, Pull::takeServerCopy)).downloadedCount(), 2);

    EXPECT_EQ(courseTitles(), (QStringList{QStringLiteral("Numbers"), QStringLiteral("Fractions")}));
    EXPECT_EQ(courseTitles(other), (QStringList{QStringLiteral("Cells"), QStringLiteral("Plants")}));
    EXPECT_EQ(run(artifacts->computeStoredContentBundleByteHash(linkedCourse(t.course)->id)), algebra.hash);
    EXPECT_EQ(run(artifacts->computeStoredContentBundleByteHash(linkedCourse(other)->id)), biology.hash);
    EXPECT_EQ(relay.cutsMade(), 2);
    EXPECT_EQ(downloadStatuses("/api/artifacts/download-batch"), (std::vector<int>{200}));
    EXPECT_EQ(downloadStatuses(), (std::vector<int>{200, 206, 200}));
    // Besides the cut batch, each course's bytes pass about once.
    EXPECT_LT(relay.answerBytes(), cutAfter + algebra.size + biology.size + cutAfter / 2);
    EXPECT_EQ(pauses.size(), 1u);
    EXPECT_TRUE(temporaryBundles().isEmpty());
    EXPECT_TRUE(partialFiles().isEmpty());

    const QStringList texts = messages();
    for (const QString &subject : {QStringLiteral("Algebra"), QStringLiteral("Biology")}) {
        EXPECT_TRUE(texts.contains(QStringLiteral("Downloading course \"%1\"...").arg(subject)))
            << texts.join(u'|').toStdString();
    }
    EXPECT_EQ(texts.filter(QLatin1String("resuming the download")).size(), 1) << texts.join(u'|').toStdString();
}

} // namespace
} // namespace corvida::test
