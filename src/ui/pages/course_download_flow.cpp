#include "ui/pages/course_download_flow.h"

#include "common/errors.h"
#include "common/legacy_brand.h"
#include "llm/prompt_repository.h"
#include "llm/prompt_template_validator.h"
#include "services/course/bundle_prompt_metadata.h"
#include "services/course/course_bundle_service.h"
#include "services/course/course_service.h"
#include "services/sync/enrollment_sync_service.h"
#include "services/client/marketplace_api_service.h"
#include "services/device/remote_teacher_identity_service.h"
#include "services/device/secure_storage_service.h"
#include "services/sync/session_sync_service.h"
#include "state/app_services.h"
#include "ui/widgets/page_task.h"

#include <QCoreApplication>
#include <QFile>

#include <array>
#include <chrono>

namespace corvida {

namespace {

const QString kLearn = QStringLiteral("learn");
const QString kReview = QStringLiteral("review");

// ---- the document, read and checked whole before any write

// Who an entry is meant for.
struct EntryStudent {
    qint64 remoteUserId = 0;
    QString username;

    static EntryStudent read(const Json &entry)
    {
        return {json::optionalTruncatedInt(entry, "student_remote_user_id").value_or(0),
                json::optionalString(entry, "student_username").value_or(QString()).trimmed()};
    }

    bool isFor(const User &user) const
    {
        if (remoteUserId >= 1 && remoteUserId == user.remoteUserId.value_or(0)) {
            return true;
        }
        return !username.isEmpty() && QString::compare(username, user.username, Qt::CaseInsensitive) == 0;
    }
};

struct TemplateWrite {
    QString promptName;
    QString content;
    PromptScope scope;
};

struct ProfileWrite {
    PromptScope scope;
    StudentPromptProfileFields fields;
};

// What one import writes for this student, in the document's order.
struct PromptMetadataPlan {
    std::vector<TemplateWrite> templates;
    std::vector<ProfileWrite> profiles;
    std::vector<PassWeights> passRules;
};

// The object elements of a list member; nothing when it is not a list.
std::vector<const Json *> objectEntries(const Json &document, const char *key)
{
    std::vector<const Json *> entries;
    const auto list = document.find(key);
    if (list == document.end() || !list->is_array()) {
        return entries;
    }
    for (const Json &element : *list) {
        if (element.is_object()) {
            entries.push_back(&element);
        }
    }
    return entries;
}

QString trimmedText(const Json &entry, const char *key)
{
    return json::optionalString(entry, key).value_or(QString()).trimmed();
}

class PlanReader {
public:
    PlanReader(const User &user, const QString &courseKey, const PromptTemplateValidator &validator)
        : m_user(user), m_courseKey(courseKey), m_validator(validator)
    {
    }

    PromptMetadataPlan read(const Json &document) const
    {
        PromptMetadataPlan plan;
        for (const Json *entry : objectEntries(document, "prompt_templates")) {
            readTemplate(*entry, plan);
        }
        for (const Json *entry : objectEntries(document, "student_prompt_profiles")) {
            const QString scopeText = trimmedText(*entry, "scope");
            const EntryStudent student = EntryStudent::read(*entry);
            StudentPromptProfileFields fields{
                .gradeLevel = json::optionalString(*entry, "grade_level"),
                .readingLevel = json::optionalString(*entry, "reading_level"),
                .preferredLanguage = json::optionalString(*entry, "preferred_language"),
                .interests = json::optionalString(*entry, "interests"),
                .preferredTone = json::optionalString(*entry, "preferred_tone"),
                .preferredPace = json::optionalString(*entry, "preferred_pace"),
                .preferredFormat = json::optionalString(*entry, "preferred_format"),
                .supportNotes = json::optionalString(*entry, "support_notes"),
            };
            if (const std::optional<PromptScope> scope = scopeFor(scopeText, student)) {
                plan.profiles.push_back({*scope, std::move(fields)});
            }
        }
        for (const Json *entry : objectEntries(document, "student_pass_configs")) {
            const EntryStudent student = EntryStudent::read(*entry);
            const PassWeights defaults;
            const PassWeights weights{
                .easyWeight = json::optionalNumber(*entry, "easy_weight").value_or(defaults.easyWeight),
                .mediumWeight = json::optionalNumber(*entry, "medium_weight").value_or(defaults.mediumWeight),
                .hardWeight = json::optionalNumber(*entry, "hard_weight").value_or(defaults.hardWeight),
                .passThreshold = json::optionalNumber(*entry, "pass_threshold").value_or(defaults.passThreshold),
            };
            if (student.isFor(m_user)) {
                plan.passRules.push_back(weights);
            }
        }
        return plan;
    }

private:
    void readTemplate(const Json &entry, PromptMetadataPlan &plan) const
    {
        const QString name = trimmedText(entry, "prompt_name");
        const QString content = trimmedText(entry, "content");
        const QString scopeText = trimmedText(entry, "scope");
        const EntryStudent student = EntryStudent::read(entry);
        if (name.isEmpty() || content.isEmpty() || (name != kLearn && name != kReview)) {
            return;
        }
        // Checked before the scope: a bad template meant for someone else
        // still fails the import.
        const PromptValidationResult result = m_validator.validate(content, name);
        if (!result.isValid()) {
            const QChar comma(QLatin1Char(','));
            throw CorvidaError(QStringLiteral("Downloaded prompt metadata is invalid for \"%1\" scope \"%2\". "
                                              "missing=%3 unknown=%4 invalid=%5")
                                   .arg(name, scopeText, result.missingRequired.join(comma),
                                        result.unknown.join(comma), result.invalid.join(comma)));
        }
        if (const std::optional<PromptScope> scope = scopeFor(scopeText, student)) {
            plan.templates.push_back({name, content, *scope});
        }
    }

    // Where an entry goes for this student; none when it is skipped.
    std::optional<PromptScope> scopeFor(const QString &scopeText, const EntryStudent &student) const
    {
        const std::optional<PromptMetadataScope> scope = bundlepromptmetadata::scopeOf(scopeText);
        if (!scope || (scope->studentScoped && !student.isFor(m_user))) {
            return std::nullopt;
        }
        return PromptScope{scope->courseScoped ? std::optional<QString>(m_courseKey) : std::nullopt,
                           scope->studentScoped ? std::optional<qint64>(m_user.id) : std::nullopt};
    }

    const User &m_user;
    QString m_courseKey;
    const PromptTemplateValidator &m_validator;
};

bool writtenAfter(const QDateTime &time, const QDateTime &last)
{
    return time.isValid() && time > last;
}

} // namespace

bool CourseDownloadFlow::isManagedPromptTemplateScope(const QString &courseKey, qint64 studentId,
                                                      const PromptTemplate &row)
{
    return (!row.courseKey || row.courseKey->trimmed() == courseKey) && (!row.studentId || *row.studentId == studentId);
}

bool CourseDownloadFlow::isManagedProfileScope(const QString &courseKey, const StudentPromptProfile &row,
                                               qint64 studentId)
{
    return (!row.courseKey || row.courseKey->trimmed() == courseKey) && (!row.studentId || *row.studentId == studentId);
}

bool CourseDownloadFlow::hasManagedPromptLocalEditsSinceLastApply(const std::optional<QDateTime> &lastAppliedAt,
                                                                  const QString &courseKey, qint64 courseVersionId,
                                                                  AppDatabase &database, qint64 studentId,
                                                                  qint64 teacherId)
{
    if (!lastAppliedAt) {
        return false;
    }
    const QDateTime &last = *lastAppliedAt;
    auto &templates = database.promptTemplates();
    for (const PromptTemplate &row : templates.select(templates.col.teacherId == teacherId)) {
        if (isManagedPromptTemplateScope(courseKey, studentId, row) && writtenAfter(row.createdAt, last)) {
            return true;
        }
    }
    auto &profiles = database.studentPromptProfiles();
    for (const StudentPromptProfile &row : profiles.select(profiles.col.teacherId == teacherId)) {
        if (isManagedProfileScope(courseKey, row, studentId) &&
            writtenAfter(row.updatedAt.value_or(row.createdAt), last)) {
            return true;
        }
    }
    const std::optional<StudentPassConfig> passRule =
        database.getStudentPassConfig({.studentId = studentId, .courseVersionId = courseVersionId});
    return passRule && writtenAfter(passRule->updatedAt.value_or(passRule->createdAt), last);
}

PromptMetadataApplyResult CourseDownloadFlow::applyPromptMetadata(qint64 bundleVersionId, const CourseVersion &course,
                                                                  const Json &metadata, qint64 remoteCourseId,
                                                                  AppServices &services, const User &user,
                                                                  const PromptTemplateValidator &validator)
{
    if (!metadata.is_object() || !isSupportedPromptBundleSchema(trimmedText(metadata, "schema"))) {
        return PromptMetadataApplyResult::NotApplied;
    }
    SecureStorageService &storage = *services.secureStorage;
    AppDatabase &database = *services.database;
    const qint64 remoteUserId = user.remoteUserId.value_or(0);
    std::optional<qint64> installed;
    if (remoteUserId >= 1 && remoteCourseId >= 1) {
        installed = storage.readInstalledCourseBundleVersion(remoteCourseId, remoteUserId);
        if (installed && bundleVersionId <= *installed) {
            return PromptMetadataApplyResult::NotApplied;
        }
    }
    const QString courseKey = course.sourcePath.value_or(QString()).trimmed();
    if (courseKey.isEmpty()) {
        return PromptMetadataApplyResult::NotApplied;
    }
    const qint64 studentId = user.id;
    const qint64 teacherId = course.teacherId;
    if (remoteUserId >= 1 && remoteCourseId >= 1 && installed.value_or(0) >= 1) {
        const std::optional<QDateTime> last = storage.readPromptMetadataAppliedAt(remoteCourseId, remoteUserId);
        if (hasManagedPromptLocalEditsSinceLastApply(last, courseKey, course.id, database, studentId, teacherId)) {
            storage.writeInstalledCourseBundleVersion(remoteCourseId, remoteUserId, bundleVersionId);
            return PromptMetadataApplyResult::LocalEditsPreserved;
        }
    }

    const PromptMetadataPlan plan = PlanReader(user, courseKey, validator).read(metadata);

    const std::array<PromptScope, 4> managedScopes{PromptScope{std::nullopt, std::nullopt},
                                                   PromptScope{std::nullopt, studentId},
                                                   PromptScope{courseKey, std::nullopt},
                                                   PromptScope{courseKey, studentId}};
    const StudentCourseKey passRuleKey{.studentId = studentId, .courseVersionId = course.id};
    database.transaction([&]() {
        for (const QString &promptName : {kLearn, kReview}) {
            for (const PromptScope &scope : managedScopes) {
                database.clearActivePromptTemplates({.teacherId = teacherId, .scope = scope, .promptName = promptName});
            }
        }
        for (const PromptScope &scope : managedScopes) {
            database.deleteStudentPromptProfile(teacherId, scope);
        }
        database.deleteStudentPassConfig(passRuleKey);
        for (const TemplateWrite &write : plan.templates) {
            database.insertPromptTemplate({.teacherId = teacherId, .scope = write.scope, .promptName = write.promptName},
                                          write.content);
        }
        for (const ProfileWrite &write : plan.profiles) {
            database.upsertStudentPromptProfile(teacherId, write.scope, write.fields);
        }
        for (const PassWeights &weights : plan.passRules) {
            database.upsertStudentPassConfig(passRuleKey, weights);
        }
    });

    if (remoteUserId >= 1 && remoteCourseId >= 1 && bundleVersionId >= 1) {
        storage.writeInstalledCourseBundleVersion(remoteCourseId, remoteUserId, bundleVersionId);
        storage.writePromptMetadataAppliedAt(std::chrono::system_clock::now(), remoteCourseId, remoteUserId);
    }
    services.promptRepository->invalidatePromptCache();
    return PromptMetadataApplyResult::Applied;
}

QCoro::Task<void> CourseDownloadFlow::downloadBundle(Request request, MessageSink report)
{
    const CatalogCourse &course = request.course;
    const qint64 version = request.bundleVersionId;
    const User &user = request.user;
    QString bundleFile;
    try {
        if (!request.enrollment) {
            report(QStringLiteral("Cannot download course: enrollment metadata not found. Refresh marketplace and "
                                  "try again."),
                   true);
        } else if (request.enrollment->teacherId < 1) {
            report(QStringLiteral("Cannot download course: enrollment is missing teacher identity."), true);
        } else {
            const EnrollmentSummary &enrollment = *request.enrollment;
            AppServices &services = *request.services;
            AppDatabase &database = *services.database;
            const qint64 localTeacherId =
                RemoteTeacherIdentityService().resolveOrCreateLocalTeacherId(database, enrollment.teacherId);

            const CourseBundleService bundles;
            bundleFile = bundles.createTempBundlePath(course.subject);
            QCoro::Task<QString> downloading = request.api->downloadBundleToFile(version, bundleFile);
            co_await std::move(downloading);
            QCoro::Task<ImportedCourseBundle> importing =
                bundles.importBundleFromFile(bundleFile, course.subject, BundleExtraction::Whole);
            const ImportedCourseBundle imported = co_await std::move(importing);

            const std::optional<qint64> existing = database.getCourseVersionIdForRemoteCourse(course.courseId);
            QCoro::Task<CourseLoadResult> loading =
                services.courseService->loadCourseFromFolder(course.subject, existing, imported.folderPath, localTeacherId);
            const CourseLoadResult result = co_await std::move(loading);
            if (!result.ok || !result.courseVersion) {
                QString message = result.message;
                if (message.contains(QLatin1String("Missing file:"))) {
                    message += QLatin1Char('\n') + QStringLiteral("The course bundle is incomplete. Ask the teacher "
                                                                  "to reload and upload the course again.");
                }
                report(QCoreApplication::translate("corvida::MarketplacePage", "Download failed: ") + message, true);
            } else {
                const CourseVersion &loaded = *result.courseVersion;
                database.updateCourseVersionTeacherId({.courseVersionId = loaded.id, .teacherId = localTeacherId});
                database.upsertCourseRemoteLink({.courseVersionId = loaded.id, .remoteCourseId = course.courseId});
                database.assignStudent({.studentId = user.id, .courseVersionId = loaded.id});
                CourseVersion installed = loaded;
                installed.teacherId = localTeacherId;

                QString success = QCoreApplication::translate("corvida::MarketplacePage", "Course downloaded.");
                if (imported.promptMetadata) {
                    const PromptTemplateValidator validator;
                    const PromptMetadataApplyResult applied = applyPromptMetadata(
                        version, installed, *imported.promptMetadata, course.courseId, services, user, validator);
                    if (applied == PromptMetadataApplyResult::LocalEditsPreserved) {
                        success = QStringLiteral("Course downloaded. Local prompt/profile changes were preserved; "
                                                 "remote prompt metadata was not applied.");
                    }
                }
                const qint64 remoteUserId = user.remoteUserId.value_or(0);
                if (remoteUserId >= 1) {
                    services.secureStorage->writeInstalledCourseBundleVersion(course.courseId, remoteUserId, version);
                }
                QString hash = enrollment.latestBundleHash.trimmed();
                if (hash.isEmpty()) {
                    QCoro::Task<QString> hashing = bundles.computeBundleSemanticHash(bundleFile);
                    hash = co_await std::move(hashing);
                }
                if (services.enrollmentSyncService) {
                    services.enrollmentSyncService->recordStudentMarketplaceDownload(hash, version, user,
                                                                                    course.courseId);
                }
                if (services.sessionSyncService) {
                    std::exception_ptr syncFailure;
                    try {
                        QCoro::Task<SyncRunStats> syncing = services.sessionSyncService->syncIfReady(user);
                        co_await std::move(syncing);
                    } catch (...) {
                        syncFailure = std::current_exception();
                    }
                    if (syncFailure) {
                        throw CorvidaError(QStringLiteral("Course downloaded, but student session/progress sync "
                                                          "failed: ") +
                                           pageErrorText(syncFailure));
                    }
                }
                report(success, false);
            }
        }
    } catch (...) {
        const QString message = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Course download failed:" << message;
        report(QCoreApplication::translate("corvida::MarketplacePage", "Download failed: ") + message, true);
    }
    if (!bundleFile.isEmpty() && QFile::exists(bundleFile)) {
        QFile::remove(bundleFile);
    }
}

} // namespace corvida
