#include "services/course/bundle_prompt_metadata.h"

#include "common/errors.h"
#include "common/legacy_brand.h"
#include "llm/prompt_repository.h"
#include "llm/prompt_template_validator.h"
#include "services/course/prompt_bundle_metadata_builder.h"
#include "services/device/remote_student_identity_service.h"

#include <algorithm>
#include <array>

namespace corvida::bundlepromptmetadata {

namespace {

const Json kNull;

const Json &memberOrNull(const Json &object, std::string_view key)
{
    const auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

// A text member trimmed; "" when missing or null; a non-text throws.
QString trimmedText(const Json &object, std::string_view key)
{
    return json::optionalString(object, key).value_or(QString()).trimmed();
}

// A time member: a text read as ISO-8601 in UTC; anything else counts as absent.
std::optional<QDateTime> timeOf(const Json &object, std::string_view key)
{
    return PromptBundleTimestampMetadata::parseTimestamp(memberOrNull(object, key));
}

// The object elements of a list member; nothing for a missing member or one
// that is not a list.
std::vector<const Json *> objectEntries(const Json &document, std::string_view key)
{
    std::vector<const Json *> entries;
    const Json &list = memberOrNull(document, key);
    if (!list.is_array()) {
        return entries;
    }
    for (const Json &element : list) {
        if (element.is_object()) {
            entries.push_back(&element);
        }
    }
    return entries;
}

QString joined(const QStringList &names)
{
    return names.join(QLatin1Char(','));
}

class StudentMatcher {
public:
    explicit StudentMatcher(const User &student)
        : m_serverId(student.remoteUserId.value_or(0)), m_username(student.username.toLower())
    {
    }

    bool matches(const Json &entry) const
    {
        const qint64 serverId = json::optionalTruncatedInt(entry, "student_remote_user_id").value_or(0);
        if (serverId >= 1 && serverId == m_serverId) {
            return true;
        }
        const QString username = trimmedText(entry, "student_username");
        return !username.isEmpty() && username.toLower() == m_username;
    }

private:
    qint64 m_serverId;
    QString m_username;
};

StudentPromptProfileFields profileFieldsOf(const Json &entry)
{
    return StudentPromptProfileFields{
        .gradeLevel = json::optionalString(entry, "grade_level"),
        .readingLevel = json::optionalString(entry, "reading_level"),
        .preferredLanguage = json::optionalString(entry, "preferred_language"),
        .interests = json::optionalString(entry, "interests"),
        .preferredTone = json::optionalString(entry, "preferred_tone"),
        .preferredPace = json::optionalString(entry, "preferred_pace"),
        .preferredFormat = json::optionalString(entry, "preferred_format"),
        .supportNotes = json::optionalString(entry, "support_notes"),
    };
}

PassWeights passWeightsOf(const Json &entry)
{
    const PassWeights defaults;
    return PassWeights{
        .easyWeight = json::optionalNumber(entry, "easy_weight").value_or(defaults.easyWeight),
        .mediumWeight = json::optionalNumber(entry, "medium_weight").value_or(defaults.mediumWeight),
        .hardWeight = json::optionalNumber(entry, "hard_weight").value_or(defaults.hardWeight),
        .passThreshold = json::optionalNumber(entry, "pass_threshold").value_or(defaults.passThreshold),
    };
}

void checkTemplates(const PromptTemplateValidator &validator, const Json &document)
{
    const auto templates = document.find("prompt_templates");
    validatePromptTemplateMetadata(validator, templates == document.end() ? nullptr : &*templates);
}

QString scopeKeyOfCourse(qint64 remoteCourseId)
{
    return QStringLiteral("course:%1").arg(remoteCourseId);
}

} // namespace

std::optional<PromptMetadataScope> scopeOf(const QString &scope)
{
    if (scope == QLatin1String("teacher")) {
        return PromptMetadataScope{};
    }
    if (scope == QLatin1String("course")) {
        return PromptMetadataScope{.courseScoped = true};
    }
    if (scope == QLatin1String("student_global")) {
        return PromptMetadataScope{.studentScoped = true};
    }
    if (scope == QLatin1String("student_course") || scope == QLatin1String("student")) {
        return PromptMetadataScope{.courseScoped = true, .studentScoped = true};
    }
    return std::nullopt;
}

bool applies(const Json &document, const CourseVersion &course)
{
    if (!document.is_object()) {
        return false;
    }
    const std::optional<QString> schema = json::optionalString(document, "schema");
    if (!schema || !isSupportedPromptBundleSchema(schema->trimmed())) {
        return false;
    }
    return !course.sourcePath.value_or(QString()).trimmed().isEmpty();
}

void requireValidPromptTemplate(const PromptTemplateValidator &validator, const QString &content,
                                const QString &promptName, const QString &scope)
{
    const PromptValidationResult result = validator.validate(content, promptName);
    if (result.isValid()) {
        return;
    }
    throw StateError(QStringLiteral("Invalid download prompt metadata for \"%1\" scope \"%2\". "
                                    "missing=%3 unknown=%4 invalid=%5")
                         .arg(promptName, scope, joined(result.missingRequired), joined(result.unknown),
                              joined(result.invalid)));
}

void validatePromptTemplateMetadata(const PromptTemplateValidator &validator, const Json *promptTemplates)
{
    if (!promptTemplates || promptTemplates->is_null()) {
        return;
    }
    if (!promptTemplates->is_array()) {
        throw StateError(QStringLiteral("Invalid download prompt metadata: prompt_templates must be a list."));
    }
    for (const Json &entry : *promptTemplates) {
        if (!entry.is_object()) {
            throw StateError(
                QStringLiteral("Invalid download prompt metadata: prompt_templates entry is not an object."));
        }
        const QString promptName = trimmedText(entry, "prompt_name");
        const QString content = trimmedText(entry, "content");
        const QString scope = trimmedText(entry, "scope");
        if (promptName.isEmpty() || content.isEmpty() || scope.isEmpty()) {
            throw StateError(QStringLiteral(
                "Invalid download prompt metadata: prompt entry is missing prompt_name, scope, or content."));
        }
        requireValidPromptTemplate(validator, content, promptName, scope);
    }
}

void applyForStudent(AppDatabase &database, PromptRepository &prompts, const PromptTemplateValidator &validator,
                     const CourseVersion &course, const User &student, const Json &document, const QDateTime &now)
{
    if (!applies(document, course)) {
        return;
    }
    checkTemplates(validator, document);

    // The database normalises course keys itself: the source folder goes in as stored.
    const std::optional<QString> courseKey = course.sourcePath;
    const qint64 teacherId = course.teacherId;
    const std::array<PromptScope, 4> studentScopes{PromptScope{std::nullopt, std::nullopt},
                                                   PromptScope{std::nullopt, student.id},
                                                   PromptScope{courseKey, std::nullopt},
                                                   PromptScope{courseKey, student.id}};
    database.transaction([&]() {
        for (const QString &promptName : {QStringLiteral("learn"), QStringLiteral("review")}) {
            for (const PromptScope &scope : studentScopes) {
                database.clearActivePromptTemplates({.teacherId = teacherId, .scope = scope, .promptName = promptName});
            }
        }
        for (const PromptScope &scope : studentScopes) {
            database.deleteStudentPromptProfile(teacherId, scope);
        }
        database.deleteStudentPassConfig({.studentId = student.id, .courseVersionId = course.id});
    });

    const StudentMatcher matcher(student);
    // The entry's scope for this student, or none when the entry is skipped.
    const auto scopeFor = [&](const Json &entry) -> std::optional<PromptScope> {
        const std::optional<PromptMetadataScope> scope = scopeOf(trimmedText(entry, "scope"));
        if (!scope || (scope->studentScoped && !matcher.matches(entry))) {
            return std::nullopt;
        }
        return PromptScope{scope->courseScoped ? courseKey : std::nullopt,
                           scope->studentScoped ? std::optional<qint64>(student.id) : std::nullopt};
    };

    for (const Json *entry : objectEntries(document, "prompt_templates")) {
        const QString promptName = trimmedText(*entry, "prompt_name");
        const QString content = trimmedText(*entry, "content");
        if (promptName.isEmpty() || content.isEmpty()) {
            continue;
        }
        const std::optional<PromptScope> scope = scopeFor(*entry);
        if (!scope) {
            continue;
        }
        database.importPromptTemplate({.teacherId = teacherId, .scope = *scope, .promptName = promptName}, content,
                                      timeOf(*entry, "created_at").value_or(now));
    }

    for (const Json *entry : objectEntries(document, "student_prompt_profiles")) {
        const std::optional<PromptScope> scope = scopeFor(*entry);
        if (!scope) {
            continue;
        }
        database.importStudentPromptProfile(teacherId, *scope, profileFieldsOf(*entry), timeOf(*entry, "created_at"),
                                            timeOf(*entry, "updated_at"));
    }

    for (const Json *entry : objectEntries(document, "student_pass_configs")) {
        if (!matcher.matches(*entry)) {
            continue;
        }
        database.importStudentPassConfig({.studentId = student.id, .courseVersionId = course.id},
                                         passWeightsOf(*entry),
                                         {.createdAt = timeOf(*entry, "created_at"),
                                          .updatedAt = timeOf(*entry, "updated_at")});
    }

    prompts.invalidatePromptCache();
}

void writeTeacherPromptTimestampMetadata(AppDatabase &database, qint64 remoteCourseId, qint64 teacherServerId,
                                         const PromptBundleTimestampIndex &timestamps, const QDateTime &now)
{
    Json value = Json::object();
    for (auto it = timestamps.cbegin(); it != timestamps.cend(); ++it) {
        value[toStd(it.key())] = it.value();
    }
    database.syncMetadataEntries().upsert({.remoteUserId = teacherServerId,
                                           .kind = QString::fromLatin1(kTeacherPromptTimestampsKind),
                                           .domain = QString::fromLatin1(kTeacherPromptTimestampsDomain),
                                           .scopeKey = scopeKeyOfCourse(remoteCourseId),
                                           .value = dumpJson(value),
                                           .updatedAt = now.toUTC()});
}

PromptBundleTimestampIndex readTeacherPromptTimestampMetadata(AppDatabase &database, qint64 remoteCourseId,
                                                              qint64 teacherServerId)
{
    auto &entries = database.syncMetadataEntries();
    const std::optional<SyncMetadataEntry> row = entries.selectFirst(
        entries.col.remoteUserId == teacherServerId &&
        entries.col.kind == QString::fromLatin1(kTeacherPromptTimestampsKind) &&
        entries.col.domain == QString::fromLatin1(kTeacherPromptTimestampsDomain) &&
        entries.col.scopeKey == scopeKeyOfCourse(remoteCourseId));
    if (!row || row->value.trimmed().isEmpty()) {
        return {};
    }
    const std::optional<Json> decoded = tryParseJson(row->value);
    if (!decoded || !decoded->is_object()) {
        return {};
    }
    PromptBundleTimestampIndex timestamps;
    for (auto it = decoded->begin(); it != decoded->end(); ++it) {
        if (!it->is_object()) {
            continue;
        }
        Json times = Json::object();
        for (const char *name : {"created_at", "updated_at"}) {
            const auto member = it->find(name);
            if (member == it->end() || member->is_null()) {
                continue;
            }
            if (!member->is_string()) {
                // One malformed time makes the whole record untrustworthy.
                return {};
            }
            const QString text = json::toQString(*member).trimmed();
            if (!text.isEmpty()) {
                times[name] = toStd(text);
            }
        }
        if (!times.empty()) {
            timestamps.insert(fromStd(it.key()), times);
        }
    }
    return timestamps;
}

void applyForTeacher(AppDatabase &database, PromptRepository &prompts, const PromptTemplateValidator &validator,
                     const CourseVersion &course, const User &teacher, const Json &document, qint64 remoteCourseId,
                     const QDateTime &now)
{
    if (!applies(document, course)) {
        return;
    }
    std::vector<qint64> assignedBefore;
    for (const StudentCourseAssignment &assignment : database.getAssignmentsForCourse(course.id)) {
        assignedBefore.push_back(assignment.studentId);
    }
    checkTemplates(validator, document);

    const std::optional<QString> courseKey = course.sourcePath;
    const std::optional<QString> normalizedKey = normalizePromptCourseKey(courseKey);
    const qint64 teacherId = teacher.id;
    database.transaction([&]() {
        auto &templates = database.promptTemplates();
        templates.update({.isActive = false},
                         templates.col.teacherId == teacherId &&
                             (templates.col.courseKey == normalizedKey.value_or(QString()) ||
                              (templates.col.courseKey.isNull() &&
                               (templates.col.studentId.isNull() || templates.col.studentId.isIn(assignedBefore)))));
        auto &profiles = database.studentPromptProfiles();
        profiles.deleteWhere(profiles.col.teacherId == teacherId &&
                             (profiles.col.courseKey == normalizedKey.value_or(QString()) ||
                              (profiles.col.courseKey.isNull() &&
                               (profiles.col.studentId.isNull() || profiles.col.studentId.isIn(assignedBefore)))));
        database.deleteStudentPassConfigsForCourse(course.id);
    });

    const RemoteStudentIdentityService identities;
    std::vector<qint64> namedStudents;
    // The local student an entry names (created when unknown), or none for
    // an entry without a usable server id.
    const auto resolveStudent = [&](const Json &entry) -> std::optional<qint64> {
        const qint64 serverId = json::optionalTruncatedInt(entry, "student_remote_user_id").value_or(0);
        if (serverId < 1) {
            return std::nullopt;
        }
        const QString username = trimmedText(entry, "student_username");
        const qint64 studentId = identities.resolveOrCreateLocalStudentId(
            database, serverId, teacherId, username.isEmpty() ? std::nullopt : std::optional<QString>(username));
        if (std::find(namedStudents.begin(), namedStudents.end(), studentId) == namedStudents.end()) {
            namedStudents.push_back(studentId);
        }
        return studentId;
    };
    // The student's server id as the entry keys write it: none for scopes
    // without a student.
    const auto keyStudent = [](const Json &entry, bool studentScoped) -> std::optional<qint64> {
        if (!studentScoped) {
            return std::nullopt;
        }
        return json::optionalTruncatedInt(entry, "student_remote_user_id").value_or(0);
    };
    // The entry's scope with its local student, or none when it is skipped.
    struct EntryScope {
        PromptScope scope;
        QString scopeText;
        bool studentScoped = false;
    };
    const auto scopeFor = [&](const Json &entry) -> std::optional<EntryScope> {
        const QString scopeText = trimmedText(entry, "scope");
        const std::optional<PromptMetadataScope> scope = scopeOf(scopeText);
        if (!scope) {
            return std::nullopt;
        }
        std::optional<qint64> studentId;
        if (scope->studentScoped) {
            studentId = resolveStudent(entry);
            if (!studentId) {
                return std::nullopt;
            }
        }
        return EntryScope{PromptScope{scope->courseScoped ? courseKey : std::nullopt, studentId}, scopeText,
                          scope->studentScoped};
    };
    PromptBundleTimestampIndex timestamps;
    const auto recordTimes = [&](const QString &key, const Json &entry, bool withUpdated) {
        Json times = Json::object();
        const QString created = trimmedText(entry, "created_at");
        if (!created.isEmpty()) {
            times["created_at"] = toStd(created);
        }
        const QString updated = withUpdated ? trimmedText(entry, "updated_at") : QString();
        if (!updated.isEmpty()) {
            times["updated_at"] = toStd(updated);
        }
        if (!times.empty()) {
            timestamps.insert(key, times);
        }
    };

    for (const Json *entry : objectEntries(document, "prompt_templates")) {
        const QString promptName = trimmedText(*entry, "prompt_name");
        const QString content = trimmedText(*entry, "content");
        if (promptName.isEmpty() || content.isEmpty()) {
            continue;
        }
        const std::optional<EntryScope> scope = scopeFor(*entry);
        if (!scope) {
            continue;
        }
        recordTimes(PromptBundleTimestampMetadata::promptTemplateKey(promptName, scope->scopeText,
                                                                     keyStudent(*entry, scope->studentScoped)),
                    *entry, false);
        database.importPromptTemplate({.teacherId = teacherId, .scope = scope->scope, .promptName = promptName},
                                      content, timeOf(*entry, "created_at").value_or(now));
    }

    for (const Json *entry : objectEntries(document, "student_prompt_profiles")) {
        const std::optional<EntryScope> scope = scopeFor(*entry);
        if (!scope) {
            continue;
        }
        recordTimes(
            PromptBundleTimestampMetadata::profileKey(scope->scopeText, keyStudent(*entry, scope->studentScoped)),
            *entry, true);
        database.importStudentPromptProfile(teacherId, scope->scope, profileFieldsOf(*entry),
                                            timeOf(*entry, "created_at"), timeOf(*entry, "updated_at"));
    }

    for (const Json *entry : objectEntries(document, "student_pass_configs")) {
        const std::optional<qint64> studentId = resolveStudent(*entry);
        if (!studentId) {
            continue;
        }
        recordTimes(PromptBundleTimestampMetadata::passConfigKey(keyStudent(*entry, true)), *entry, true);
        database.importStudentPassConfig({.studentId = *studentId, .courseVersionId = course.id},
                                         passWeightsOf(*entry),
                                         {.createdAt = timeOf(*entry, "created_at"),
                                          .updatedAt = timeOf(*entry, "updated_at")});
    }

    for (const qint64 studentId : namedStudents) {
        database.assignStudent({.studentId = studentId, .courseVersionId = course.id});
    }
    const qint64 teacherServerId = teacher.remoteUserId.value_or(0);
    if (teacherServerId >= 1) {
        writeTeacherPromptTimestampMetadata(database, remoteCourseId, teacherServerId, timestamps, now);
    }
    prompts.invalidatePromptCache();
}

Json buildPromptBundleMetadata(AppDatabase &database, const CourseVersion &course, qint64 remoteCourseId,
                               const User &teacher)
{
    const qint64 teacherServerId = teacher.remoteUserId.value_or(0);
    const PromptBundleTimestampIndex timestamps =
        teacherServerId >= 1 ? readTeacherPromptTimestampMetadata(database, remoteCourseId, teacherServerId)
                             : PromptBundleTimestampIndex{};
    PromptBundleMetadataBuilder builder(database, PromptTemplateValidator{});
    return builder.build(course, remoteCourseId, teacher, timestamps);
}

} // namespace corvida::bundlepromptmetadata
