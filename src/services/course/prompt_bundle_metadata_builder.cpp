#include "services/course/prompt_bundle_metadata_builder.h"

#include "common/errors.h"
#include "db/prompt_scope.h"

#include <QSet>
#include <QStringList>

namespace corvida {

namespace {

const QString kScopeTeacher = QStringLiteral("teacher");
const QString kScopeStudentGlobal = QStringLiteral("student_global");
const QString kScopeCourse = QStringLiteral("course");
const QString kScopeStudentCourse = QStringLiteral("student_course");
const QString kKindPassConfig = QStringLiteral("pass_config");

QString scopeOf(bool hasCourseKey, bool hasStudent)
{
    if (hasCourseKey) {
        return hasStudent ? kScopeStudentCourse : kScopeCourse;
    }
    return hasStudent ? kScopeStudentGlobal : kScopeTeacher;
}

Json textOrNull(const std::optional<QString> &text)
{
    return text ? Json(toStd(*text)) : Json(nullptr);
}

Json remoteIdOrNull(const std::optional<User> &student)
{
    return student ? Json(*student->remoteUserId) : Json(nullptr);
}

Json usernameOrNull(const std::optional<User> &student)
{
    return student ? Json(toStd(student->username)) : Json(nullptr);
}

std::optional<qint64> remoteIdOf(const std::optional<User> &student)
{
    return student ? student->remoteUserId : std::nullopt;
}

// The earlier document's value of `field` for the item under `key`; null when
// there is none.
Json previousTime(const PromptBundleTimestampIndex &index, const QString &key, const char *field)
{
    const auto it = index.constFind(key);
    if (it == index.cend() || !it->is_object()) {
        return nullptr;
    }
    const auto value = it->find(field);
    return value == it->end() ? Json(nullptr) : *value;
}

QString timestampText(const QDateTime &time, const PromptBundleTimestampIndex &index, const QString &key,
                      const char *field)
{
    return PromptBundleTimestampMetadata::resolveTimestampString(time, previousTime(index, key, field));
}

} // namespace

struct PromptBundleMetadataBuilder::BuildContext {
    QString courseKey;
    // The profile lookup normalises the key itself, and normalising twice
    // is not always a no-op ("a /" gives "a ", then "a").
    std::optional<QString> sourcePath;
    qint64 courseVersionId = 0;
    qint64 teacherId = 0;
    std::vector<qint64> studentIds; // distinct, in assignment order
    // One read per user for the whole build, a missing user included.
    QHash<qint64, std::optional<User>> users;
    const PromptBundleTimestampIndex *timestamps = nullptr;
};

PromptBundleMetadataBuilder::PromptBundleMetadataBuilder(AppDatabase &database, PromptTemplateValidator validator)
    : m_database(database), m_validator(validator)
{
}

Json PromptBundleMetadataBuilder::build(const CourseVersion &courseVersion, qint64 remoteCourseId, const User &teacher,
                                        const PromptBundleTimestampIndex &timestampMetadata)
{
    Json document = Json::object();
    document["schema"] = "corvida_prompt_bundle_v1";
    document["remote_course_id"] = remoteCourseId;
    document["teacher_username"] = toStd(teacher.username);
    document["prompt_templates"] = Json::array();
    document["student_prompt_profiles"] = Json::array();
    document["student_pass_configs"] = Json::array();

    // Stored scopes hold normalised course keys; the same rule finds them.
    const std::optional<QString> courseKey = normalizePromptCourseKey(courseVersion.sourcePath);
    if (!courseKey) {
        return document;
    }

    BuildContext context;
    context.courseKey = *courseKey;
    context.sourcePath = courseVersion.sourcePath;
    context.courseVersionId = courseVersion.id;
    context.teacherId = teacher.id;
    context.timestamps = &timestampMetadata;
    QSet<qint64> seen;
    for (const StudentCourseAssignment &assignment : m_database.getAssignmentsForCourse(courseVersion.id)) {
        if (!seen.contains(assignment.studentId)) {
            seen.insert(assignment.studentId);
            context.studentIds.push_back(assignment.studentId);
        }
    }

    document["prompt_templates"] = buildPromptTemplatesPayload(context);
    document["student_prompt_profiles"] = buildProfilesPayload(context);
    document["student_pass_configs"] = buildPassConfigsPayload(context);
    return document;
}

// ---------------------------------------------------------------- templates

Json PromptBundleMetadataBuilder::buildPromptTemplatesPayload(BuildContext &context)
{
    const auto &col = m_database.promptTemplates().col;
    const bool hasStudents = !context.studentIds.empty();
    std::vector<PromptTemplate> templates = activeTemplates(context.teacherId, col.courseKey.isNull() && col.studentId.isNull());
    const auto append = [&templates](std::vector<PromptTemplate> more) {
        templates.insert(templates.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    };
    if (hasStudents) {
        append(activeTemplates(context.teacherId, col.courseKey.isNull() && col.studentId.isIn(context.studentIds)));
    }
    append(activeTemplates(context.teacherId, col.courseKey == context.courseKey && col.studentId.isNull()));
    if (hasStudents) {
        append(activeTemplates(context.teacherId,
                               col.courseKey == context.courseKey && col.studentId.isIn(context.studentIds)));
    }

    Json items = Json::array();
    QSet<QString> kept;
    for (const PromptTemplate &promptTemplate : templates) {
        // Newest first within each select, so the first of a prompt, scope
        // and student is the one that counts.
        const QString slot = QStringList{promptTemplate.promptName, promptTemplate.courseKey.value_or(QString()),
                                         promptTemplate.studentId ? QString::number(*promptTemplate.studentId)
                                                                  : QString()}
                                 .join(QStringLiteral("::"));
        if (kept.contains(slot)) {
            continue;
        }
        kept.insert(slot);

        const QString scope = scopeOf(promptTemplate.courseKey.has_value(), promptTemplate.studentId.has_value());
        // The student first: an unsynced student is the error to report even
        // when the template is also invalid.
        const std::optional<User> student = studentForScope(context, scope, promptTemplate.studentId);
        requireValidPromptTemplate(promptTemplate, scope);
        const QString key =
            PromptBundleTimestampMetadata::promptTemplateKey(promptTemplate.promptName, scope, remoteIdOf(student));

        Json item = Json::object();
        item["prompt_name"] = toStd(promptTemplate.promptName);
        item["scope"] = toStd(scope);
        item["content"] = toStd(promptTemplate.content);
        item["student_remote_user_id"] = remoteIdOrNull(student);
        item["student_username"] = usernameOrNull(student);
        item["created_at"] = toStd(timestampText(promptTemplate.createdAt, *context.timestamps, key, "created_at"));
        items.push_back(std::move(item));
    }
    return items;
}

void PromptBundleMetadataBuilder::requireValidPromptTemplate(const PromptTemplate &promptTemplate,
                                                             const QString &scope) const
{
    const PromptValidationResult result = m_validator.validate(promptTemplate.content, promptTemplate.promptName);
    if (result.isValid()) {
        return;
    }
    const QString comma = QStringLiteral(",");
    throw StateError(QStringLiteral("Invalid upload prompt metadata for \"%1\" scope \"%2\". missing=%3 unknown=%4 "
                                    "invalid=%5")
                         .arg(promptTemplate.promptName, scope, result.missingRequired.join(comma),
                              result.unknown.join(comma), result.invalid.join(comma)));
}

// ---------------------------------------------------------------- profiles

Json PromptBundleMetadataBuilder::buildProfilesPayload(BuildContext &context)
{
    Json items = Json::array();
    const auto add = [&](const std::optional<StudentPromptProfile> &profile, const QString &scope,
                         std::optional<qint64> studentId) {
        if (!profile) {
            return;
        }
        const std::optional<User> student = studentForScope(context, scope, studentId);
        items.push_back(profileToJson(*profile, scope, student, *context.timestamps));
    };

    const auto profile = [&](const std::optional<QString> &sourcePath, std::optional<qint64> studentId) {
        return m_database.getStudentPromptProfile(context.teacherId, {.courseKey = sourcePath, .studentId = studentId});
    };
    add(profile(std::nullopt, std::nullopt), kScopeTeacher, std::nullopt);
    for (const qint64 studentId : context.studentIds) {
        add(profile(std::nullopt, studentId), kScopeStudentGlobal, studentId);
    }
    add(profile(context.sourcePath, std::nullopt), kScopeCourse, std::nullopt);
    for (const qint64 studentId : context.studentIds) {
        add(profile(context.sourcePath, studentId), kScopeStudentCourse, studentId);
    }
    return items;
}

Json PromptBundleMetadataBuilder::profileToJson(const StudentPromptProfile &profile, const QString &scope,
                                                const std::optional<User> &student,
                                                const PromptBundleTimestampIndex &timestampMetadata)
{
    const QString key = PromptBundleTimestampMetadata::profileKey(scope, remoteIdOf(student));
    Json item = Json::object();
    item["scope"] = toStd(scope);
    item["student_remote_user_id"] = remoteIdOrNull(student);
    item["student_username"] = usernameOrNull(student);
    item["grade_level"] = textOrNull(profile.gradeLevel);
    item["reading_level"] = textOrNull(profile.readingLevel);
    item["preferred_language"] = textOrNull(profile.preferredLanguage);
    item["interests"] = textOrNull(profile.interests);
    item["preferred_tone"] = textOrNull(profile.preferredTone);
    item["preferred_pace"] = textOrNull(profile.preferredPace);
    item["preferred_format"] = textOrNull(profile.preferredFormat);
    item["support_notes"] = textOrNull(profile.supportNotes);
    item["created_at"] = toStd(timestampText(profile.createdAt, timestampMetadata, key, "created_at"));
    item["updated_at"] =
        toStd(timestampText(profile.updatedAt.value_or(profile.createdAt), timestampMetadata, key, "updated_at"));
    return item;
}

// ---------------------------------------------------------------- pass configs

Json PromptBundleMetadataBuilder::buildPassConfigsPayload(BuildContext &context)
{
    Json items = Json::array();
    if (context.studentIds.empty()) {
        return items;
    }
    auto &table = m_database.studentPassConfigs();
    const std::vector<StudentPassConfig> rows =
        table.select(table.col.courseVersionId == context.courseVersionId && table.col.studentId.isIn(context.studentIds),
                     {table.col.updatedAt.desc(), table.col.createdAt.desc(), table.col.id.desc()});
    for (const StudentPassConfig &row : rows) {
        const User student = requireStudentForMetadata(context, kKindPassConfig, row.studentId);
        const QString key = PromptBundleTimestampMetadata::passConfigKey(student.remoteUserId);
        Json item = Json::object();
        item["student_remote_user_id"] = *student.remoteUserId;
        item["student_username"] = toStd(student.username);
        item["easy_weight"] = row.easyWeight;
        item["medium_weight"] = row.mediumWeight;
        item["hard_weight"] = row.hardWeight;
        item["pass_threshold"] = row.passThreshold;
        item["created_at"] = toStd(timestampText(row.createdAt, *context.timestamps, key, "created_at"));
        item["updated_at"] =
            toStd(timestampText(row.updatedAt.value_or(row.createdAt), *context.timestamps, key, "updated_at"));
        items.push_back(std::move(item));
    }
    return items;
}

// ---------------------------------------------------------------- students

std::optional<User> PromptBundleMetadataBuilder::studentForScope(BuildContext &context, const QString &kind,
                                                                 std::optional<qint64> studentId)
{
    if (!studentId) {
        return std::nullopt;
    }
    return requireStudentForMetadata(context, kind, *studentId);
}

User PromptBundleMetadataBuilder::requireStudentForMetadata(BuildContext &context, const QString &kind,
                                                            qint64 studentId)
{
    auto it = context.users.find(studentId);
    if (it == context.users.end()) {
        it = context.users.insert(studentId, m_database.getUserById(studentId));
    }
    const std::optional<User> &user = *it;
    if (!user || !user->remoteUserId || *user->remoteUserId <= 0) {
        throw StateError(QStringLiteral("Cannot upload %1 prompt metadata for local student %2 without a synced "
                                        "remote student id.")
                             .arg(kind)
                             .arg(studentId));
    }
    return *user;
}

// ---------------------------------------------------------------- reads

std::vector<PromptTemplate> PromptBundleMetadataBuilder::activeTemplates(qint64 teacherId, const SqlCondition &scope)
{
    auto &table = m_database.promptTemplates();
    // Newest first; of two made in the same second the later row wins.
    return table.select(table.col.teacherId == teacherId && table.col.isActive == true && scope,
                        {table.col.createdAt.desc(), table.col.id.desc()});
}

} // namespace corvida
