/*
 * Moves prompt templates, student profiles and pass weights between a course bundle's metadata
 * document and the local database. A student's import, from the enrollment sync or a marketplace
 * download, is read into a StudentPlan first and then written in one transaction; the two differ
 * in how they check templates and which times they store. A teacher's import clears the course's
 * rows, writes the document's entries and saves their time texts, which buildPromptBundleMetadata
 * reads back for a new document. An import that goes through ends by invalidating the prompt
 * cache.
 */
#include "services/course/bundle_prompt_metadata.h"

#include "common/errors.h"
#include "common/legacy_brand.h"
#include "llm/prompt_repository.h"
#include "llm/prompt_template_validator.h"
#include "services/course/prompt_bundle_metadata_builder.h"
#include "services/device/remote_student_identity_service.h"
#include "services/device/secure_storage_service.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace corvida::bundlepromptmetadata {

namespace {

// A time member: a text read as ISO-8601 in UTC; anything else counts as absent.
std::optional<QDateTime> timeOf(const Json &object, std::string_view key)
{
    const Json *value = json::memberKeepingNull(object, key);
    return value ? PromptBundleTimestampMetadata::parseTimestamp(*value) : std::nullopt;
}

// The object elements of a list member; nothing for a missing member or one
// that is not a list.
std::vector<const Json *> objectEntries(const Json &document, std::string_view key)
{
    // The pointers refer into `document`, so the result is usable only while the document lives
    // unchanged.
    std::vector<const Json *> entries;
    const Json *list = json::memberKeepingNull(document, key);
    if (!list || !list->is_array()) {
        return entries;
    }
    // Elements of another type drop out silently here; a caller that must refuse them has to check
    // the document itself first, as checkTemplates does.
    for (const Json &element : *list) {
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

// Tells whether an entry is meant for one student. Equal server ids settle it; otherwise the
// username decides, ignoring case. For a student with server id 42 named "Ann", an entry with id
// 42 matches whatever its name, and an entry without an id matches when its name is "ann".
class StudentMatcher {
public:
    explicit StudentMatcher(const User &student)
        : m_serverId(student.remoteUserId.value_or(0)), m_username(student.username.toLower())
    {
    }

    bool matches(const Json &entry) const
    {
        // A missing id becomes 0 on both sides, so without the lower bound of 1 an entry and a
        // student that both lack a server id would match each other.
        const qint64 serverId = json::optionalTruncatedInt(entry, "student_remote_user_id").value_or(0);
        if (serverId >= 1 && serverId == m_serverId) {
            return true;
        }
        // An entry with neither a usable id nor a name matches nobody.
        const QString username = json::trimmedString(entry, "student_username");
        return !username.isEmpty() && username.toLower() == m_username;
    }

private:
    qint64 m_serverId;
    QString m_username;
};

// Both the student's and the teacher's import read profiles through this function, so a new
// profile field has to be added here once.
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

// Each weight falls back by itself: an entry holding just "hard_weight": 2 gives hardWeight 2 and
// keeps the PassWeights defaults for the other three. The ranges of the numbers are not checked
// here.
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
    // A missing list is handed on as a null pointer, which validatePromptTemplateMetadata accepts
    // as "no templates".
    const auto templates = document.find("prompt_templates");
    validatePromptTemplateMetadata(validator, templates == document.end() ? nullptr : &*templates);
}

// Course 42 gives "course:42". The timestamp row is both written and looked up under this text, so
// changing its form would leave stored rows unfound.
QString scopeKeyOfCourse(qint64 remoteCourseId)
{
    return QStringLiteral("course:%1").arg(remoteCourseId);
}

} // namespace

// Translates a document's scope word into two flags: whether the row belongs to the course and
// whether it belongs to a student. The comparison is exact, so callers trim first. "student" means
// the same as "student_course", and an unknown word gives none, which makes the importers skip the
// entry.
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

// The gate in front of the enrollment sync and the teacher's import; when it says no they return
// without touching anything. The source path counts because it is the course key of course-scoped
// rows, and a blank one could not tell them from rows of the teacher's general scopes.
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

// Returns quietly for a valid template, else throws with the validator's three name lists, each
// joined by commas. An empty list leaves nothing after its "=".
void requireValidPromptTemplate(const PromptTemplateValidator &validator, const QString &content,
                                const QString &promptName, const QString &scope)
{
    const PromptValidationResult result = validator.validate(content, promptName);
    if (result.isValid()) {
        return;
    }
    // All five texts go into one arg() call, which fills the places in a single pass; with chained
    // calls a "%2" inside a prompt name would be taken for a place to fill.
    throw StateError(QStringLiteral("Invalid download prompt metadata for \"%1\" scope \"%2\". "
                                    "missing=%3 unknown=%4 invalid=%5")
                         .arg(promptName, scope, joined(result.missingRequired), joined(result.unknown),
                              joined(result.invalid)));
}

// Stops at the first bad entry with a StateError. A missing list, a JSON null and an empty list
// are all accepted, while any other value that is not a list is refused.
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
        // Values are trimmed first, so one made of spaces counts as missing. The scope just has to
        // be non-empty: an unknown word passes this check and its entry is skipped later, when
        // scopeOf gives none.
        const QString promptName = json::trimmedString(entry, "prompt_name");
        const QString content = json::trimmedString(entry, "content");
        const QString scope = json::trimmedString(entry, "scope");
        if (promptName.isEmpty() || content.isEmpty() || scope.isEmpty()) {
            throw StateError(QStringLiteral(
                "Invalid download prompt metadata: prompt entry is missing prompt_name, scope, or content."));
        }
        requireValidPromptTemplate(validator, content, promptName, scope);
    }
}

namespace {

// A student's import clears these two prompts before it writes, and the marketplace check passes
// over other names. The comparison with them is case-sensitive.
const QString kLearn = QStringLiteral("learn");
const QString kReview = QStringLiteral("review");

// How the two callers check a student's templates.
enum class StudentTemplateCheck {
    // The enrollment sync: every element of "prompt_templates" must be an
    // object with a prompt name, content and scope, and pass the validator
    // (StateError "Invalid download prompt metadata ..." texts).
    EveryEntry,
    // The marketplace download: non-objects, entries without a name or
    // content and names other than "learn" and "review" are passed over; the
    // rest must pass the validator (CorvidaError "Downloaded prompt metadata
    // is invalid ..." text).
    LearnAndReview,
};

// The times the written rows get.
enum class StudentEntryTimes {
    FromDocument, // each entry's own "created_at" / "updated_at", else now
    Now,          // written as new local rows
};

// What sets the two student imports apart: applyForStudent pairs EveryEntry with FromDocument,
// applyDownloadedForStudent pairs LearnAndReview with Now.
struct StudentImport {
    StudentTemplateCheck templateCheck;
    StudentEntryTimes times;
    // Stands in for a template's missing creation time when times come from the document.
    QDateTime now;
};

// ---- a student's import: the document read and checked whole, then written in one transaction

struct TemplateWrite {
    // The slot already names the teacher, the resolved scope and the prompt, so the writer does
    // not go back to the document.
    PromptSlot slot;
    QString content;
    std::optional<QDateTime> createdAt;
};

// Unlike a template's, a missing time here is passed on to the database call as none and is not
// replaced by the import's time.
struct ProfileWrite {
    PromptScope scope;
    StudentPromptProfileFields fields;
    std::optional<QDateTime> createdAt;
    std::optional<QDateTime> updatedAt;
};

// Carries no scope, because a pass configuration is keyed by student and course, which are the
// same for the whole import.
struct PassRuleWrite {
    PassWeights weights;
    PassConfigTimes times;
};

// What one import writes for the student, in the document's order.
struct StudentPlan {
    std::vector<TemplateWrite> templates;
    std::vector<ProfileWrite> profiles;
    std::vector<PassRuleWrite> passRules;
};

// Reads every entry's values (a wrong JSON type throws, whoever the entry
// is for) and checks every template before the plan is used.
class StudentPlanReader {
public:
    // Validator, course and student are held by reference and must outlive the reader;
    // importForStudent uses it as a temporary within one statement.
    StudentPlanReader(const PromptTemplateValidator &validator, const CourseVersion &course, const User &student,
                      StudentTemplateCheck check)
        : m_validator(validator)
        , m_course(course)
        , m_student(student)
        , m_matcher(student)
        , m_check(check)
    {
    }

    // Collects templates, then profiles, then pass rules, keeping those that concern the student.
    // It writes nothing itself; the first problem leaves by exception and no plan is returned.
    StudentPlan read(const Json &document) const
    {
        // This looks at the raw list, so it also catches elements that are not objects, which
        // objectEntries below would hide.
        if (m_check == StudentTemplateCheck::EveryEntry) {
            checkTemplates(m_validator, document);
        }
        StudentPlan plan;
        for (const Json *entry : objectEntries(document, "prompt_templates")) {
            readTemplate(*entry, plan);
        }
        for (const Json *entry : objectEntries(document, "student_prompt_profiles")) {
            const std::optional<PromptScope> scope = scopeFor(*entry);
            // Has to be built before the scope is tested: moved inside the test, a wrong type in
            // another student's entry would go unnoticed.
            ProfileWrite write{PromptScope{}, profileFieldsOf(*entry), timeOf(*entry, "created_at"),
                               timeOf(*entry, "updated_at")};
            if (scope) {
                write.scope = *scope;
                plan.profiles.push_back(std::move(write));
            }
        }
        for (const Json *entry : objectEntries(document, "student_pass_configs")) {
            // Pass configurations are matched by student alone; no scope is read from them. As
            // above, the values are read before the match is used.
            const bool forStudent = m_matcher.matches(*entry);
            PassRuleWrite write{passWeightsOf(*entry), {timeOf(*entry, "created_at"), timeOf(*entry, "updated_at")}};
            if (forStudent) {
                plan.passRules.push_back(write);
            }
        }
        return plan;
    }

private:
    // Adds one template to the plan or skips it. The tests run in a fixed order: blank name or
    // content, then name and validator for a marketplace download, and the scope last.
    void readTemplate(const Json &entry, StudentPlan &plan) const
    {
        const QString promptName = json::trimmedString(entry, "prompt_name");
        const QString content = json::trimmedString(entry, "content");
        const QString scopeText = json::trimmedString(entry, "scope");
        const std::optional<PromptScope> scope = scopeFor(entry);
        // With EveryEntry a blank name or content has already thrown in checkTemplates, so this
        // skip takes effect for marketplace downloads.
        if (promptName.isEmpty() || content.isEmpty()) {
            return;
        }
        if (m_check == StudentTemplateCheck::LearnAndReview) {
            // Other names leave before the validator runs, so a faulty template under another name
            // does not stop the download.
            if (promptName != kLearn && promptName != kReview) {
                return;
            }
            // Checked before the scope: a bad template meant for someone
            // else still fails the import.
            const PromptValidationResult result = m_validator.validate(content, promptName);
            if (!result.isValid()) {
                throw CorvidaError(QStringLiteral("Downloaded prompt metadata is invalid for \"%1\" scope \"%2\". "
                                                  "missing=%3 unknown=%4 invalid=%5")
                                       .arg(promptName, scopeText, joined(result.missingRequired),
                                            joined(result.unknown), joined(result.invalid)));
            }
        }
        // Without a scope the entry either has an unknown scope word or is for a different
        // student.
        if (scope) {
            plan.templates.push_back(
                {PromptSlot{.teacherId = m_course.teacherId, .scope = *scope, .promptName = promptName}, content,
                 timeOf(entry, "created_at")});
        }
    }

    // The entry's scope for this student, or none when the entry is skipped.
    // The entry's student is read whatever its scope.
    std::optional<PromptScope> scopeFor(const Json &entry) const
    {
        // For student 5 of a course stored under "math", "teacher" gives no course and no student,
        // "course" gives "math" alone, "student_global" gives student 5 alone and "student_course"
        // gives both.
        const std::optional<PromptMetadataScope> scope = scopeOf(json::trimmedString(entry, "scope"));
        const bool forStudent = m_matcher.matches(entry);
        // The match matters for student scopes alone: teacher and course entries concern whoever
        // takes the course.
        if (!scope || (scope->studentScoped && !forStudent)) {
            return std::nullopt;
        }
        // The database normalises course keys itself: the source folder goes in as stored.
        return PromptScope{scope->courseScoped ? m_course.sourcePath : std::nullopt,
                           scope->studentScoped ? std::optional<qint64>(m_student.id) : std::nullopt};
    }

    const PromptTemplateValidator &m_validator;
    const CourseVersion &m_course;
    const User &m_student;
    StudentMatcher m_matcher;
    StudentTemplateCheck m_check;
};

// Clears "learn" and "review" of the course's teacher in the four scopes
// that concern the student, the teacher's profiles of those scopes and the
// student's pass configuration of the course, then writes the plan: one
// transaction.
void writeStudentPlan(AppDatabase &database, const CourseVersion &course, const User &student, const StudentPlan &plan,
                      StudentEntryTimes times, const QDateTime &now)
{
    const std::optional<QString> courseKey = course.sourcePath;
    const qint64 teacherId = course.teacherId;
    // In order these are the scopes "teacher", "student_global", "course" and "student_course".
    // Both importers refuse a course with a blank source path before coming here; without a key
    // the last two scopes would repeat the first two.
    const std::array<PromptScope, 4> studentScopes{PromptScope{std::nullopt, std::nullopt},
                                                   PromptScope{std::nullopt, student.id},
                                                   PromptScope{courseKey, std::nullopt},
                                                   PromptScope{courseKey, student.id}};
    const StudentCourseKey passRuleKey{.studentId = student.id, .courseVersionId = course.id};
    const bool keepTimes = times == StudentEntryTimes::FromDocument;
    // Clearing has to come first, or it would remove the rows just written. Whatever the document
    // leaves out for the student is therefore gone afterwards, not kept from an earlier import.
    database.transaction([&]() {
        // Two names in four scopes make eight calls. Templates under other prompt names are not
        // cleared here.
        for (const QString &promptName : {kLearn, kReview}) {
            for (const PromptScope &scope : studentScopes) {
                database.clearActivePromptTemplates({.teacherId = teacherId, .scope = scope, .promptName = promptName});
            }
        }
        for (const PromptScope &scope : studentScopes) {
            database.deleteStudentPromptProfile(teacherId, scope);
        }
        // A document without a pass rule for this student leaves the course without a stored
        // configuration for them.
        database.deleteStudentPassConfig(passRuleKey);
        // Entries are written in the document's order, so repeated entries for one slot reach the
        // database in that order too.
        for (const TemplateWrite &write : plan.templates) {
            if (keepTimes) {
                database.importPromptTemplate(write.slot, write.content, write.createdAt.value_or(now));
            } else {
                database.insertPromptTemplate(write.slot, write.content);
            }
        }
        for (const ProfileWrite &write : plan.profiles) {
            if (keepTimes) {
                database.importStudentPromptProfile(teacherId, write.scope, write.fields, write.createdAt,
                                                    write.updatedAt);
            } else {
                database.upsertStudentPromptProfile(teacherId, write.scope, write.fields);
            }
        }
        for (const PassRuleWrite &write : plan.passRules) {
            if (keepTimes) {
                database.importStudentPassConfig(passRuleKey, write.weights, write.times);
            } else {
                database.upsertStudentPassConfig(passRuleKey, write.weights);
            }
        }
    });
}

// The plan is complete before the first write, so a document that fails a check leaves the
// database as it was.
void importForStudent(AppDatabase &database, const PromptTemplateValidator &validator, const CourseVersion &course,
                      const User &student, const Json &document, const StudentImport &import)
{
    const StudentPlan plan = StudentPlanReader(validator, course, student, import.templateCheck).read(document);
    writeStudentPlan(database, course, student, plan, import.times, import.now);
}

// The comparison is strict: a row stamped exactly at the last import is not an edit, and neither
// is one with an invalid time.
bool writtenAfter(const QDateTime &time, const QDateTime &last)
{
    return time.isValid() && time > last;
}

// A row is managed when its course key is none or (trimmed) the given key,
// and its student is none or the given student.
bool isManagedScope(const std::optional<QString> &rowCourseKey, const std::optional<qint64> &rowStudentId,
                    const QString &courseKey, qint64 studentId)
{
    // The key passed in must already be trimmed, as only the row's key is trimmed here. For course
    // "math" and student 5, a row with neither key nor student is managed, as is one with "math"
    // and 5; a row for student 9 is not.
    return (!rowCourseKey || rowCourseKey->trimmed() == courseKey) && (!rowStudentId || *rowStudentId == studentId);
}

// Whether a managed template, profile or the pass rule was written after
// the last import; false without one.
bool hasManagedLocalEditsSince(const std::optional<QDateTime> &lastAppliedAt, const QString &courseKey,
                               const CourseVersion &course, AppDatabase &database, qint64 studentId)
{
    // With no recorded import time there is nothing to compare against, so the rows are not
    // treated as edited and the import may replace them.
    if (!lastAppliedAt) {
        return false;
    }
    const QDateTime &last = *lastAppliedAt;
    const qint64 teacherId = course.teacherId;
    auto &templates = database.promptTemplates();
    // The query narrows by teacher alone and the scope is tested row by row, because the stored
    // key is trimmed for the comparison. Nothing filters on isActive, so a template that is no
    // longer active still counts if it was created after the import.
    for (const PromptTemplate &row : templates.select(templates.col.teacherId == teacherId)) {
        if (isManagedScope(row.courseKey, row.studentId, courseKey, studentId) && writtenAfter(row.createdAt, last)) {
            return true;
        }
    }
    auto &profiles = database.studentPromptProfiles();
    for (const StudentPromptProfile &row : profiles.select(profiles.col.teacherId == teacherId)) {
        // A profile that has no update time is judged by its creation time; the pass rule below is
        // treated the same way.
        if (isManagedScope(row.courseKey, row.studentId, courseKey, studentId) &&
            writtenAfter(row.updatedAt.value_or(row.createdAt), last)) {
            return true;
        }
    }
    const std::optional<StudentPassConfig> passRule =
        database.getStudentPassConfig({.studentId = studentId, .courseVersionId = course.id});
    return passRule && writtenAfter(passRule->updatedAt.value_or(passRule->createdAt), last);
}

} // namespace

// The enrollment sync's import. It does not look at installed versions or local edits: a document
// that applies replaces the student's rows each time, with the times the document gives.
void applyForStudent(AppDatabase &database, PromptRepository &prompts, const PromptTemplateValidator &validator,
                     const CourseVersion &course, const User &student, const Json &document, const QDateTime &now)
{
    if (!applies(document, course)) {
        return;
    }
    importForStudent(
        database, validator, course, student, document,
        {.templateCheck = StudentTemplateCheck::EveryEntry, .times = StudentEntryTimes::FromDocument, .now = now});
    // Comes after the write, so that prompts read from now on are not served from texts cached
    // before the import.
    prompts.invalidatePromptCache();
}

// Imports a marketplace download unless it is no newer than the installed version or the teacher's
// prompt rows for this student were edited since the last import. The checks run from cheap to
// costly, and the version and time are recorded after the import has succeeded, so a failed one
// can be tried again.
PromptMetadataApplyResult applyDownloadedForStudent(AppDatabase &database, PromptRepository &prompts,
                                                    SecureStorageService &storage,
                                                    const PromptTemplateValidator &validator,
                                                    const DownloadedBundle &bundle, const CourseVersion &course,
                                                    const User &student, const Json &document)
{
    if (!document.is_object() || !isSupportedPromptBundleSchema(json::trimmedString(document, "schema"))) {
        return PromptMetadataApplyResult::NotApplied;
    }
    const qint64 remoteUserId = student.remoteUserId.value_or(0);
    const qint64 remoteCourseId = bundle.remoteCourseId;
    // Version and import time are stored per course and student by their server ids. If either id
    // is missing there is no such record: the version and edit checks are skipped and nothing is
    // recorded afterwards.
    const bool onServer = remoteUserId >= 1 && remoteCourseId >= 1;
    std::optional<qint64> installed;
    if (onServer) {
        installed = storage.readInstalledCourseBundleVersion(remoteCourseId, remoteUserId);
        // With version 5 installed, a bundle with version id 5 or 4 is turned away and 6 goes on.
        // No record at all also goes on.
        if (installed && bundle.bundleVersionId <= *installed) {
            return PromptMetadataApplyResult::NotApplied;
        }
    }
    const QString courseKey = course.sourcePath.value_or(QString()).trimmed();
    if (courseKey.isEmpty()) {
        return PromptMetadataApplyResult::NotApplied;
    }
    // Edits are looked for only when an earlier version was recorded; a first import replaces
    // existing rows without asking.
    if (onServer && installed.value_or(0) >= 1) {
        const std::optional<QDateTime> last = storage.readPromptMetadataAppliedAt(remoteCourseId, remoteUserId);
        if (hasManagedLocalEditsSince(last, courseKey, course, database, student.id)) {
            // The version is recorded although nothing was imported, so the same bundle stops at
            // the version test next time. The applied time stays as it was, so the edits also
            // count as newer when a later bundle arrives.
            storage.writeInstalledCourseBundleVersion(remoteCourseId, remoteUserId, bundle.bundleVersionId);
            return PromptMetadataApplyResult::LocalEditsPreserved;
        }
    }

    importForStudent(database, validator, course, student, document,
                     {.templateCheck = StudentTemplateCheck::LearnAndReview,
                      .times = StudentEntryTimes::Now,
                      .now = QDateTime::currentDateTimeUtc()});

    // A bundle without a usable version id is imported but leaves no record.
    if (onServer && bundle.bundleVersionId >= 1) {
        storage.writeInstalledCourseBundleVersion(remoteCourseId, remoteUserId, bundle.bundleVersionId);
        // The time is taken after the rows are written. Taken before, it could be earlier than the
        // rows' own times, and the next download would mistake the import for local edits.
        storage.writePromptMetadataAppliedAt(std::chrono::system_clock::now(), remoteCourseId, remoteUserId);
    }
    prompts.invalidatePromptCache();
    return PromptMetadataApplyResult::Applied;
}

// Stores the whole index as one JSON object, entry key to times, in a single row per teacher and
// course. Readers depend on the row's four identifying values, which
// readTeacherPromptTimestampMetadata searches by; both must change together.
void writeTeacherPromptTimestampMetadata(AppDatabase &database, qint64 remoteCourseId, qint64 teacherServerId,
                                         const PromptBundleTimestampIndex &timestamps, const QDateTime &now)
{
    // Started as an object so that an empty index is stored as an object too, which is what the
    // reader expects.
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

// Gives back what writeTeacherPromptTimestampMetadata stored. A missing row, blank text,
// unparsable JSON or a value that is not an object gives an empty index and no error.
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
        // A member of the wrong shape costs just itself, unlike a time of the wrong type below,
        // which discards everything read so far.
        if (!it->is_object()) {
            continue;
        }
        Json times = Json::object();
        // A missing or null time is left out and the other one kept: {"created_at": "
        // 2025-03-10T00:00:00Z ", "updated_at": null} becomes created_at alone, trimmed. The text
        // is not parsed as a date.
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
        // Keys without a remaining time are left out, just as applyForTeacher does not record
        // them.
        if (!times.empty()) {
            timestamps.insert(fromStd(it.key()), times);
        }
    }
    return timestamps;
}

// Replaces the teacher's prompt data of the course with the document's, for all the students it
// names by server id. Local students are created where unknown and assigned to the course at the
// end. The entries' time texts are kept apart from the rows, for the next document built.
void applyForTeacher(AppDatabase &database, PromptRepository &prompts, const PromptTemplateValidator &validator,
                     const CourseVersion &course, const User &teacher, const Json &document, qint64 remoteCourseId,
                     const QDateTime &now)
{
    if (!applies(document, course)) {
        return;
    }
    std::vector<qint64> assignedBefore;
    // Taken from the assignments as they stand before the import. The list decides below which
    // students' rows without a course key are cleared along with the course's own.
    for (const StudentCourseAssignment &assignment : database.getAssignmentsForCourse(course.id)) {
        assignedBefore.push_back(assignment.studentId);
    }
    // Must stay ahead of the clearing: a bad template throws here while the old rows are still in
    // place.
    checkTemplates(validator, document);

    const std::optional<QString> courseKey = course.sourcePath;
    // The queries below compare with stored keys directly, so they need the normalised form; the
    // import calls further down take the key as the course holds it.
    const std::optional<QString> normalizedKey = normalizePromptCourseKey(courseKey);
    const qint64 teacherId = teacher.id;
    database.transaction([&]() {
        auto &templates = database.promptTemplates();
        // Templates are switched off, not deleted. With student 5 assigned and 9 not, this covers
        // the course's rows for any student, the teacher's general rows and those of student 5
        // without a course; a row of student 9 without a course stays active.
        templates.update({.isActive = false},
                         templates.col.teacherId == teacherId &&
                             (templates.col.courseKey == normalizedKey.value_or(QString()) ||
                              (templates.col.courseKey.isNull() &&
                               (templates.col.studentId.isNull() || templates.col.studentId.isIn(assignedBefore)))));
        auto &profiles = database.studentPromptProfiles();
        // The same choice of rows as for the templates, but profiles are deleted outright.
        profiles.deleteWhere(profiles.col.teacherId == teacherId &&
                             (profiles.col.courseKey == normalizedKey.value_or(QString()) ||
                              (profiles.col.courseKey.isNull() &&
                               (profiles.col.studentId.isNull() || profiles.col.studentId.isIn(assignedBefore)))));
        // Goes by course alone, so it also covers students the document does not mention.
        database.deleteStudentPassConfigsForCourse(course.id);
    });

    const RemoteStudentIdentityService identities;
    std::vector<qint64> namedStudents;
    // The local student an entry names (created when unknown), or none for
    // an entry without a usable server id.
    const auto resolveStudent = [&](const Json &entry) -> std::optional<qint64> {
        // A username alone is not enough here, unlike in StudentMatcher: without a server id of at
        // least 1 no local student is looked up or created, and the entry is skipped.
        const qint64 serverId = json::optionalTruncatedInt(entry, "student_remote_user_id").value_or(0);
        if (serverId < 1) {
            return std::nullopt;
        }
        const QString username = json::trimmedString(entry, "student_username");
        const qint64 studentId = identities.resolveOrCreateLocalStudentId(
            database, serverId, teacherId, username.isEmpty() ? std::nullopt : std::optional<QString>(username));
        // One student may turn up in templates, profiles and pass configurations; each is noted
        // once, in the order first met.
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
        // Called after the entry's student has been resolved, so the id is at least 1 by then and
        // the fallback to 0 does not come into play.
        return json::optionalTruncatedInt(entry, "student_remote_user_id").value_or(0);
    };
    // The entry's scope with its local student, or none when it is skipped.
    struct EntryScope {
        PromptScope scope;
        // Keeps the document's own word for the timestamp keys, because the resolved scope no
        // longer tells "student" from "student_course".
        QString scopeText;
        bool studentScoped = false;
    };
    const auto scopeFor = [&](const Json &entry) -> std::optional<EntryScope> {
        const QString scopeText = json::trimmedString(entry, "scope");
        const std::optional<PromptMetadataScope> scope = scopeOf(scopeText);
        if (!scope) {
            return std::nullopt;
        }
        std::optional<qint64> studentId;
        // Teacher and course entries pass without a student. For the others this step may create
        // the local student and put them on the list to be assigned.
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
        // Saves the times as the trimmed text of the document, while the rows get the parsed
        // values. An entry without either time leaves no key in the index.
        Json times = Json::object();
        const QString created = json::trimmedString(entry, "created_at");
        if (!created.isEmpty()) {
            times["created_at"] = toStd(created);
        }
        const QString updated = withUpdated ? json::trimmedString(entry, "updated_at") : QString();
        if (!updated.isEmpty()) {
            times["updated_at"] = toStd(updated);
        }
        if (!times.empty()) {
            timestamps.insert(key, times);
        }
    };

    for (const Json *entry : objectEntries(document, "prompt_templates")) {
        const QString promptName = json::trimmedString(*entry, "prompt_name");
        const QString content = json::trimmedString(*entry, "content");
        if (promptName.isEmpty() || content.isEmpty()) {
            continue;
        }
        // Blank names and contents were refused by checkTemplates already, so what drops out of
        // this loop is an unknown scope word or a student entry without a usable server id.
        const std::optional<EntryScope> scope = scopeFor(*entry);
        if (!scope) {
            continue;
        }
        // Passes false because a template is imported with a creation time and no update time.
        recordTimes(PromptBundleTimestampMetadata::promptTemplateKey(promptName, scope->scopeText,
                                                                     keyStudent(*entry, scope->studentScoped)),
                    *entry, false);
        // A creation time that is missing or cannot be parsed becomes `now`, although recordTimes
        // has kept the original text.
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
        // These entries belong to a student by nature, so the student is resolved directly without
        // reading a scope, and the key below is made as for a student scope.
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

    // Assigns the students met in any of the three lists. Students assigned earlier but not named
    // in the document are not unassigned here.
    for (const qint64 studentId : namedStudents) {
        database.assignStudent({.studentId = studentId, .courseVersionId = course.id});
    }
    const qint64 teacherServerId = teacher.remoteUserId.value_or(0);
    // The timestamp row is keyed by the teacher's server id, so without one there is nowhere to
    // store the index; buildPromptBundleMetadata makes the same test before reading.
    if (teacherServerId >= 1) {
        writeTeacherPromptTimestampMetadata(database, remoteCourseId, teacherServerId, timestamps, now);
    }
    prompts.invalidatePromptCache();
}

// Gathers the teacher's saved entry times and leaves the document itself to
// PromptBundleMetadataBuilder. A teacher without a server id, or a course without a saved row,
// gives the builder an empty index.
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
