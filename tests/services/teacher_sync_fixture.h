#pragma once

// A teacher's devices against the in-process server: each its own database
// file and protected store holding the teacher's tokens, with the enrollment
// sync over the real clients on the fixture's hand-driven clock. The
// student-side members of the base fixture serve to seed the server.

#include "enrollment_sync_fixture.h"

#include "services/course/bundle_prompt_metadata.h"
#include "services/sync/enrollment_sync_service_p.h"

namespace corvida::test {

struct TeacherDevice {
    TeacherDevice(TeacherCourses &t, const QString &name, std::function<QDateTime()> clock,
                  const std::shared_ptr<RecordingApiHttpClient> &recorder)
        : db(AppDatabase::open({.locateFile = [folder = testRoot() + u'/' + name] {
              QDir().mkpath(folder);
              return folder + QStringLiteral("/corvida.db");
          }}))
    {
        storage.service->writeAuthTokens(t.teacher.accessToken, t.teacher.refreshToken);
        marketplace = std::make_shared<MarketplaceApiService>(
            storage.service,
            MarketplaceApiService::Options{.baseUrl = t.server.baseUrl(), .clientFactory = recorder->factory()});
        artifactApi = std::make_shared<ArtifactSyncApiService>(
            storage.service,
            ArtifactSyncApiService::Options{.baseUrl = t.server.baseUrl(), .clientFactory = recorder->factory()});
        service = std::make_unique<EnrollmentSyncService>(artifactApi, artifacts, courses, db, marketplace, prompts,
                                                          storage.service,
                                                          EnrollmentSyncService::Options{.now = std::move(clock)});
        teacher = db->users().insert({.username = QStringLiteral("ada"),
                                      .pinHash = QStringLiteral("h"),
                                      .role = QStringLiteral("teacher"),
                                      .remoteUserId = t.teacher.userId});
    }

    OpenedSecureStorage storage = makeOpenedSecureStorage();
    std::shared_ptr<AppDatabase> db;
    std::shared_ptr<CourseArtifactService> artifacts = std::make_shared<CourseArtifactService>();
    std::shared_ptr<CourseService> courses = std::make_shared<CourseService>(*db, artifacts->courseLoadRebuildStep());
    std::shared_ptr<PromptRepository> prompts =
        std::make_shared<PromptRepository>(std::make_shared<DatabasePromptTemplateLookup>(*db));
    std::shared_ptr<MarketplaceApiService> marketplace;
    std::shared_ptr<ArtifactSyncApiService> artifactApi;
    std::unique_ptr<EnrollmentSyncService> service;
    qint64 teacher = 0;

    User user() const { return *db->getUserById(teacher); }

    // An engine over this device's services, for steps of the pass that the
    // server never gives the input for.
    std::shared_ptr<EnrollmentSyncEngine> engine(std::function<QDateTime()> clock) const
    {
        return std::make_shared<EnrollmentSyncEngine>(artifactApi, artifacts, courses, db, marketplace, prompts,
                                                      storage.service, std::move(clock));
    }

    qint64 addUser(const QString &name, const QString &role, std::optional<qint64> serverId = std::nullopt)
    {
        return db->users().insert(
            {.username = name, .pinHash = QStringLiteral("h"), .role = role, .remoteUserId = serverId});
    }

    // The login pass over the server's list.
    SyncRunStats loginPass()
    {
        const ArtifactState1Result listed = run(service->readCanonicalRemoteState1());
        return run(service->syncFromCanonicalState1(user(), listed.items));
    }

    CourseVersion addCourse(const QString &subject, qint64 owner = 0)
    {
        const qint64 id = db->createCourseVersion({.teacherId = owner ? owner : teacher, .subject = subject});
        return *db->getCourseVersionById(id);
    }

    void link(qint64 courseVersionId, qint64 remoteCourseId)
    {
        db->upsertCourseRemoteLink({.courseVersionId = courseVersionId, .remoteCourseId = remoteCourseId});
    }

    std::optional<CourseVersion> linkedCourse(qint64 remoteCourseId)
    {
        const std::optional<qint64> id = db->getCourseVersionIdForRemoteCourse(remoteCourseId);
        return id ? db->getCourseVersionById(*id) : std::nullopt;
    }

    std::optional<SyncItemState> itemState(qint64 remoteCourseId, qint64 serverTeacher)
    {
        return storage.service->readSyncItemState(QString::fromLatin1(enrollmentsync::kTeacherUploadDomain),
                                                  serverTeacher, enrollmentsync::teacherCourseScopeKey(remoteCourseId));
    }

    std::optional<QString> storedState2(qint64 serverTeacher)
    {
        return storage.service->readLocalSyncState2(QString::fromLatin1(enrollmentsync::kTeacherCategory),
                                                    serverTeacher);
    }
};

class TeacherSyncFixture : public EnrollmentSyncFixture {
protected:
    TeacherDevice device{t, QStringLiteral("teacher_device"), [this] { return now; }, recorder};
    EnrollmentSyncService &sync = *device.service;

    qint64 serverTeacher() const { return t.teacher.userId; }
    User teacherUser() const { return device.user(); }

    // The teacher uploads a course folder's bundle as this device prepares it
    // (the cached content bundle plus the course's prompt metadata document),
    // from a scratch course version that is gone afterwards; `beforePreparing`
    // may add prompt rows for the scratch version.
    Uploaded uploadPrepared(qint64 remoteCourseId,
                            const std::function<void(const CourseVersion &)> &beforePreparing = {})
    {
        const QString outline = QStringLiteral("1 Numbers\n2 Fractions");
        const QStringList ids = {QStringLiteral("1"), QStringLiteral("2")};
        const QString name = QStringLiteral("prepared%1").arg(remoteCourseId);
        buildCourseBundle(name, outline, ids);
        const QString folder = testRoot() + QStringLiteral("/teacher_courses/") + name;
        const qint64 id = device.db->createCourseVersion(
            {.teacherId = device.teacher, .subject = name, .granularity = 1, .sourcePath = folder});
        const CourseVersion scratch = *device.db->getCourseVersionById(id);
        run(device.artifacts->rebuildCourseArtifacts(id, folder));
        if (beforePreparing) {
            beforePreparing(scratch);
        }
        const PreparedCourseUploadBundle prepared = run(device.artifacts->prepareUploadBundle(
            name, id,
            bundlepromptmetadata::buildPromptBundleMetadata(*device.db, scratch, remoteCourseId, teacherUser())));
        const QByteArray bytes = readBytes(prepared.file);
        device.db->deleteCourseVersion(id);
        return upload(remoteCourseId, bytes);
    }

    // The digest the server gives the teacher for the "course_bundle" class.
    QString serverState2() { return run(device.artifactApi->getState2(QStringLiteral("course_bundle"))); }
};

} // namespace corvida::test
