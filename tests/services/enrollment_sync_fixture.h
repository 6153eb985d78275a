/*
 * Sets up both ends of an enrollment sync so a test can drive one and inspect the other. The
 * bundle builder writes a course folder, has the project's service zip it and returns the bytes,
 * which the upload helpers post as the teacher. Enrollments are changed directly in the server's
 * database, and the sync sees them through two HTTP clients that share one recorder, so requests
 * can be counted or held. The reading helpers then look at the local database and the protected
 * store. Members are declared in dependency order, and a test moves time by assigning the clock
 * member.
 */
#pragma once

// A student enrolled in a teacher's course on the in-process server, the
// teacher's bundle built by the project from a course folder, and the
// student's device: a local database, the in-memory protected store holding
// the student's tokens, and the enrollment sync over the real clients with a
// hand-driven clock.

#include "services/sync/enrollment_sync_service.h"

#include "bundle_test_support.h"

#include "common/hashing.h"
#include "common/zip_archive.h"
#include "llm/prompt_repository.h"
#include "platform/standard_folders.h"
#include "server/teacher_courses_fixture.h"
#include "services/client/artifact_sync_api_service.h"
#include "services/course/course_artifact_service.h"
#include "services/course/course_bundle_service.h"
#include "services/course/course_service.h"
#include "services/tutoring/database_prompt_template_lookup.h"
#include "services/client/marketplace_api_service.h"
#include "services/device/secure_storage_service.h"
#include "support/first_party_test_support.h"
#include "support/protected_store_doubles.h"
#include "support/qt_printers.h"
#include "support/raw_zip.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>

namespace corvida::test {

// A bundle zip built from a course folder: the outline "1 <subject> basics\n2 ..." with
// one lecture per knowledge point; `lectureBytes` pads each lecture.
inline QByteArray buildCourseBundle(const QString &name, const QString &outline, const QStringList &ids,
                                    const std::optional<Json> &promptMetadata = std::nullopt, int lectureBytes = 0)
{
    // The name picks the folder as well, so builds under one name share it.
    const QString folder = testRoot() + QStringLiteral("/teacher_courses/") + name;
    QDir().mkpath(folder);
    // The file closes when the lambda returns, so its bytes are written out before the folder is
    // bundled. The check is non-fatal: a failed open is reported and the build goes on.
    const auto write = [](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    };
    write(folder + QStringLiteral("/contents.txt"), outline.toUtf8());
    for (const QString &id : ids) {
        // Without padding the lecture is this one line. With `lectureBytes` 100 and id "1", its 10
        // bytes grow by 64 hex digits a round to 74 and then 138, so the result can pass the asked
        // size by up to 63 bytes.
        QByteArray lecture = "Lecture " + id.toUtf8() + "\n";
        // Incompressible padding, so the zip is about as large as asked.
        for (int i = 0; lecture.size() < lectureBytes; ++i) {
            // The counter enters the hash so that each round adds a different block; a repeated
            // one would compress away.
            lecture += sha256Hex(name.toUtf8() + id.toUtf8() + QByteArray::number(i)).toUtf8();
        }
        write(folder + u'/' + id + QStringLiteral("_lecture.txt"), lecture);
    }
    const CourseBundleService bundles;
    QString zip = run(bundles.createBundleFromFolder(folder));
    if (promptMetadata) {
        // The clone is a second zip, so the first is removed here, before its path is overwritten
        // and lost.
        const QString withMetadata = run(bundles.cloneBundleWithPromptMetadata(name, *promptMetadata, zip));
        QFile::remove(zip);
        zip = withMetadata;
    }
    // The bytes are read before the file goes, so the caller gets them in memory and has no zip to
    // clean up.
    const QByteArray bytes = readBytes(zip);
    QFile::remove(zip);
    return bytes;
}

// Members initialise in declaration order and later ones read earlier ones: the storage needs the
// tokens in `t`, the clients need the storage and recorder, and the service needs nearly all of
// them. Moving a member up can make it read one that is not built yet.
class EnrollmentSyncFixture : public ::testing::Test {
protected:
    TeacherCourses t;
    OpenedSecureStorage storage = studentStorage();
    // Both API clients take their factory from this one recorder, so its request list covers the
    // whole traffic of the sync.
    std::shared_ptr<RecordingApiHttpClient> recorder = std::make_shared<RecordingApiHttpClient>();
    std::shared_ptr<AppDatabase> db{AppDatabase::open()};
    QDateTime now = QDateTime(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC);
    std::shared_ptr<CourseArtifactService> artifacts = std::make_shared<CourseArtifactService>();
    std::shared_ptr<CourseService> courses =
        std::make_shared<CourseService>(*db, artifacts->courseLoadRebuildStep());
    std::shared_ptr<MarketplaceApiService> marketplace =
        std::make_shared<MarketplaceApiService>(storage.service, MarketplaceApiService::Options{.baseUrl = t.server.baseUrl(), .clientFactory = recorder->factory()});
    std::shared_ptr<ArtifactSyncApiService> artifactApi = std::make_shared<ArtifactSyncApiService>(
        storage.service, ArtifactSyncApiService::Options{.baseUrl = t.server.baseUrl(), .clientFactory = recorder->factory()});
    std::shared_ptr<PromptRepository> prompts =
        std::make_shared<PromptRepository>(std::make_shared<DatabasePromptTemplateLookup>(*db));
    // The clock lambda reads `now` through `this` at each call, so assigning `now` in a test takes
    // effect at the service's next look at the time.
    EnrollmentSyncService service{artifactApi, artifacts, courses, db, marketplace, prompts, storage.service,
                                  EnrollmentSyncService::Options{.now = [this] { return now; }}};
    // The student has two ids: this local row id, and the server's id in `remoteUserId`. Database
    // helpers take the first; the sync state in the protected store is keyed by the second.
    qint64 student = db->users().insert({.username = QStringLiteral("sam"),
                                         .pinHash = QStringLiteral("h"),
                                         .role = QStringLiteral("student"),
                                         .remoteUserId = t.student.userId});

    OpenedSecureStorage studentStorage()
    {
        OpenedSecureStorage opened = makeOpenedSecureStorage();
        opened.service->writeAuthTokens(t.student.accessToken, t.student.refreshToken);
        return opened;
    }

    // Read afresh at each call, so changes to the row show up. The row must exist, as the result
    // is dereferenced unchecked.
    User studentUser() { return *db->getUserById(student); }
    qint64 serverStudent() const { return t.student.userId; }

    // A course of the teacher on the server with the student enrolled.
    qint64 addServerCourse(const QString &subject)
    {
        const qint64 id = t.server.seedCourse(t.teacher.userId, {.subject = subject});
        enroll(id);
        return id;
    }

    void enroll(qint64 courseId)
    {
        t.server.database().transact([&](server::ServerDatabase &sdb) {
            // The assignment time comes from the server's clock, not from the fixture's `now`.
            sdb.table<server::Enrollments>().insert(
                {.courseId = courseId, .studentId = t.student.userId, .assignedAt = t.server.now()});
        });
    }

    void endEnrollment(qint64 courseId)
    {
        t.server.database().transact([&](server::ServerDatabase &sdb) {
            auto enrollments = sdb.table<server::Enrollments>();
            // The row stays and its status changes, so the server can still tell an ended
            // enrollment from one that never existed.
            enrollments.update({.status = QStringLiteral("ended")},
                               enrollments.col.courseId == courseId && enrollments.col.studentId == t.student.userId);
        });
    }

    struct Uploaded {
        qint64 bundleVersionId = 0;
        QString hash;
        qint64 size = 0;
    };

    // The teacher uploads the bundle bytes to the course.
    Uploaded upload(qint64 courseId, const QByteArray &bytes)
    {
        const qint64 slot = t.bundleSlot(courseId);
        const HttpAnswer answer =
            t.server.postFile(idPath("/api/bundles/upload?course_name=course&bundle_id=", slot), bytes.toStdString(),
                              t.teacher.accessToken);
        EXPECT_EQ(answer.status, 200) << answer.body;
        // Hash and size are computed here from the sent bytes, not taken from the answer, so a
        // test can hold them against what the device stores. The version id falls back to 0 when
        // the answer lacks it.
        return {answer.json.value("bundle_version_id", qint64(0)), sha256Hex(bytes), bytes.size()};
    }

    Uploaded uploadCourse(qint64 courseId, const QString &outline = QStringLiteral("1 Numbers\n2 Fractions"),
                          const QStringList &ids = {QStringLiteral("1"), QStringLiteral("2")},
                          const std::optional<Json> &metadata = std::nullopt)
    {
        return upload(courseId, buildCourseBundle(QStringLiteral("c%1").arg(courseId), outline, ids, metadata));
    }

    int requests(const QString &path) const
    {
        int count = 0;
        for (const auto &sent : recorder->requests()) {
            // The path must match exactly, while the query string is left out of the comparison.
            count += sent.request.url.path() == path ? 1 : 0;
        }
        return count;
    }

    std::optional<CourseVersion> linkedCourse(qint64 remoteCourseId)
    {
        // Empty both when no local course is linked to the remote id and when the link's course
        // row is gone.
        const std::optional<qint64> id = db->getCourseVersionIdForRemoteCourse(remoteCourseId);
        return id ? db->getCourseVersionById(*id) : std::nullopt;
    }

    std::optional<SyncItemState> itemState(qint64 remoteCourseId)
    {
        // Per-course state has its own category, apart from the run's, and a key made from the
        // server's course id: 12 gives "course:12".
        return storage.service->readSyncItemState(QStringLiteral("enrollment_sync_student_bundle"), serverStudent(),
                                                  QStringLiteral("course:%1").arg(remoteCourseId));
    }

    std::optional<QString> storedState2()
    {
        return storage.service->readLocalSyncState2(QStringLiteral("enrollment_sync_student"), serverStudent());
    }

    std::vector<SyncMetadataEntry> state1Rows()
    {
        auto &entries = db->syncMetadataEntries();
        // Filtered by kind alone, so rows of every local user count. The order by scope key makes
        // `front()` and comparisons by position repeatable.
        return entries.select(entries.col.kind == QStringLiteral("local_state1"), {entries.col.scopeKey.asc()});
    }

    // "bundle_*.zip" files left in the temporary folder.
    static QStringList temporaryBundles()
    {
        return QDir(StandardFolders::temporary()).entryList({QStringLiteral("bundle_*.zip")}, QDir::Files);
    }
};

} // namespace corvida::test
