/*
 * Applies a bundle's prompt metadata document to the local database for one student.
 * applyForStudent() drives the rest: applies() decides whether the document counts, every template
 * is validated, the student's present rows are cleared in one transaction, and then templates,
 * profiles and pass weights are imported in turn. scopeOf() and StudentMatcher together decide
 * which entries concern the student and under which scope they are stored. The prompt cache is
 * dropped last.
 */
#include "services/bundle_prompt_metadata.h"

#include "common/errors.h"
#include "common/legacy_brand.h"
#include "llm/prompt_repository.h"
#include "llm/prompt_template_validator.h"
#include "services/prompt_bundle_timestamp_metadata.h"

#include <array>

namespace corvida::bundlepromptmetadata {

namespace {

// Outlives every call, so memberOrNull() can return a reference to it for a missing member.
const Json kNull;

// The reference points into `object` unless the member is missing, so `object` must outlive its
// use.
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
    // The pointers lead into `document`, which must stay alive and unchanged while they are used.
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

// Decides whether an entry names the given student, by server id first and then by username,
// ignoring case.
class StudentMatcher {
public:
    // A student without a server id gets 0, a value matches() refuses to compare as an id.
    explicit StudentMatcher(const User &student)
        : m_serverId(student.remoteUserId.value_or(0)), m_username(student.username.toLower())
    {
    }

    bool matches(const Json &entry) const
    {
        const qint64 serverId = json::optionalTruncatedInt(entry, "student_remote_user_id").value_or(0);
        // Without the lower bound, an entry with no id and a student with no id would both read as
        // 0 and match. An id that does not match leads on to the username test.
        if (serverId >= 1 && serverId == m_serverId) {
            return true;
        }
        const QString username = trimmedText(entry, "student_username");
        // A blank name in the entry names nobody, so it must not match even a student whose
        // username is empty.
        return !username.isEmpty() && username.toLower() == m_username;
    }

private:
    qint64 m_serverId;
    QString m_username;
};

} // namespace

// The comparison is exact, so callers pass the text trimmed. "student" means the same as
// "student_course": both flags are set.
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

// The three lists of the result go into the message joined by commas, so missing names a and b
// read "missing=a,b".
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

// Stricter than the import loops: a value that is not a list, an element that is not an object or
// a blank required text throws here, where objectEntries() and the loops would pass over it.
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
        // Trimmed just as the import does it, so the text validated is the text stored.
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
    // This has to come before the transaction: a bad template then throws while the student's
    // existing rows are still in place.
    const auto templates = document.find("prompt_templates");
    validatePromptTemplateMetadata(validator, templates == document.end() ? nullptr : &*templates);

    // The database normalises course keys itself: the source folder goes in as stored.
    const std::optional<QString> courseKey = course.sourcePath;
    const qint64 teacherId = course.teacherId;
    // Each scope is a course key and a student id, either of which may be absent: teacher-wide,
    // this student in all courses, this course for everyone, and this student in this course.
    const std::array<PromptScope, 4> studentScopes{PromptScope{std::nullopt, std::nullopt},
                                                   PromptScope{std::nullopt, student.id},
                                                   PromptScope{courseKey, std::nullopt},
                                                   PromptScope{courseKey, student.id}};
    // Clearing does not depend on what the document holds, so a template or profile that an
    // earlier import stored and the new document leaves out does not stay active. Two prompt names
    // in four scopes make eight template calls; profiles need one call for each scope.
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
        // An unknown scope is skipped, and so is a student scope whose entry names someone else.
        // For a student with local id 7, "student_global" gives no course key and id 7, while
        // "course" gives the course key and no id, without consulting the matcher.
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
        // A creation time that is missing or unreadable becomes `now`.
        database.importPromptTemplate({.teacherId = teacherId, .scope = *scope, .promptName = promptName}, content,
                                      timeOf(*entry, "created_at").value_or(now));
    }

    for (const Json *entry : objectEntries(document, "student_prompt_profiles")) {
        const std::optional<PromptScope> scope = scopeFor(*entry);
        if (!scope) {
            continue;
        }
        // The values stay optional, so an absent field reaches the database as absent and not as
        // an empty text.
        const StudentPromptProfileFields fields{
            .gradeLevel = json::optionalString(*entry, "grade_level"),
            .readingLevel = json::optionalString(*entry, "reading_level"),
            .preferredLanguage = json::optionalString(*entry, "preferred_language"),
            .interests = json::optionalString(*entry, "interests"),
            .preferredTone = json::optionalString(*entry, "preferred_tone"),
            .preferredPace = json::optionalString(*entry, "preferred_pace"),
            .preferredFormat = json::optionalString(*entry, "preferred_format"),
            .supportNotes = json::optionalString(*entry, "support_notes"),
        };
        // Unlike for templates, missing times are passed on as absent, with no fallback to `now`.
        database.importStudentPromptProfile(teacherId, *scope, fields, timeOf(*entry, "created_at"),
                                            timeOf(*entry, "updated_at"));
    }

    for (const Json *entry : objectEntries(document, "student_pass_configs")) {
        // These entries are chosen by student alone; no "scope" is read, and the row goes to this
        // course version.
        if (!matcher.matches(*entry)) {
            continue;
        }
        // Each number falls back by itself: an entry with only "hard_weight" keeps the default
        // easy and medium weights and the default threshold.
        const PassWeights defaults;
        const PassWeights weights{
            .easyWeight = json::optionalNumber(*entry, "easy_weight").value_or(defaults.easyWeight),
            .mediumWeight = json::optionalNumber(*entry, "medium_weight").value_or(defaults.mediumWeight),
            .hardWeight = json::optionalNumber(*entry, "hard_weight").value_or(defaults.hardWeight),
            .passThreshold = json::optionalNumber(*entry, "pass_threshold").value_or(defaults.passThreshold),
        };
        database.importStudentPassConfig({.studentId = student.id, .courseVersionId = course.id}, weights,
                                         {.createdAt = timeOf(*entry, "created_at"),
                                          .updatedAt = timeOf(*entry, "updated_at")});
    }

    // Comes after all writes, so that a prompt cached before or during the import is not served in
    // place of the new rows.
    prompts.invalidatePromptCache();
}

} // namespace corvida::bundlepromptmetadata
