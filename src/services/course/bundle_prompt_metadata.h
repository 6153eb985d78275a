#pragma once

// The prompt metadata document of a course bundle ("_corvida/prompt_bundle.json")
// as the enrollment sync and the marketplace download apply it on import:
// the gate, the check of every template before any write, a student's
// application of the course-wide entries and those naming the student (one
// reading and one writing for both callers), a teacher's application of
// every entry with the bookkeeping of the imported time texts, and the
// document a teacher's course is built into. Synchronous database work.

#include "common/json.h"
#include "db/app_database.h"
#include "services/course/prompt_bundle_timestamp_metadata.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace corvida {

class PromptRepository;
class PromptTemplateValidator;
class SecureStorageService;

// Where an entry's rows go, by its "scope" value.
struct PromptMetadataScope {
    bool courseScoped = false;  // stored under the course key
    bool studentScoped = false; // stored for the entry's student
};

namespace bundlepromptmetadata {

// "teacher", "course", "student_global", "student_course", "student"; none
// for any other text (the entry is skipped).
std::optional<PromptMetadataScope> scopeOf(const QString &scope);

// True when the document's "schema" (trimmed) is a supported prompt bundle
// schema and the course version's source folder is not blank. A "schema"
// that is not a text throws JsonReadError; a missing one gives false.
bool applies(const Json &document, const CourseVersion &course);

// Checks the "prompt_templates" value (nullptr or null: absent, which
// passes); the first failing element throws StateError with the fixed texts.
// Every element is checked, whatever its scope.
void validatePromptTemplateMetadata(const PromptTemplateValidator &validator, const Json *promptTemplates);
// StateError "Invalid download prompt metadata for "<name>" scope "<scope>".
// missing=<...> unknown=<...> invalid=<...>" for a template that does not
// pass the validator.
void requireValidPromptTemplate(const PromptTemplateValidator &validator, const QString &content,
                                const QString &promptName, const QString &scope);

// A signed-in student's application (the enrollment sync): after the gate
// and the template check, the whole document is read (a value of the wrong
// JSON type throws JsonReadError, whoever its entry is for); then, in one
// transaction, the "learn" and "review" templates of the course's teacher in
// the four scopes that concern this student are deactivated, the teacher's
// profiles of those scopes and the student's pass configuration of the
// course are deleted, and the course-wide entries and the entries that name
// the student (by server id, or by user name in any case) are imported with
// their own times; every cached prompt is dropped. A document that does not
// apply, or fails, changes nothing.
void applyForStudent(AppDatabase &database, PromptRepository &prompts, const PromptTemplateValidator &validator,
                     const CourseVersion &course, const User &student, const Json &document, const QDateTime &now);

// The bundle a marketplace download installed.
struct DownloadedBundle {
    qint64 bundleVersionId = 0;
    qint64 remoteCourseId = 0;
};

enum class PromptMetadataApplyResult {
    NotApplied,
    LocalEditsPreserved,
    Applied,
};

// A signed-in student's application after a marketplace download. Not
// applied for an unsupported "schema", a bundle version not newer than the
// installed one (per server user and course, in the protected store) or a
// blank source folder. When a managed template, profile or the pass rule was
// written since the last import (a row is managed when its course key is
// none or the trimmed source folder and its student none or the student),
// the version is recorded as installed and nothing imported. Otherwise the
// same read-check-then-write as applyForStudent, with the download's own
// template check ("learn" and "review" entries only; "Downloaded prompt
// metadata is invalid for ..." for an invalid one, whatever its scope) and
// the rows written as new; then the installed version and the import time
// are recorded (with a server user, course and version) and every cached
// prompt is dropped. A failed import changes no prompt setting.
PromptMetadataApplyResult applyDownloadedForStudent(AppDatabase &database, PromptRepository &prompts,
                                                    SecureStorageService &storage,
                                                    const PromptTemplateValidator &validator,
                                                    const DownloadedBundle &bundle, const CourseVersion &course,
                                                    const User &student, const Json &document);

// The sync_metadata_entries row that keeps the time texts of a teacher's
// last imported document of a server course.
inline constexpr const char *kTeacherPromptTimestampsKind = "teacher_prompt_timestamps";
inline constexpr const char *kTeacherPromptTimestampsDomain = "enrollment_sync_teacher_prompt_timestamps";

// Inserts or replaces the course's record (JSON of the map, updated_at now).
void writeTeacherPromptTimestampMetadata(AppDatabase &database, qint64 remoteCourseId, qint64 teacherServerId,
                                         const PromptBundleTimestampIndex &timestamps, const QDateTime &now);
// The course's record: entry key -> object of the non-blank trimmed
// "created_at" / "updated_at" texts. Empty when there is none, when it is
// blank or not a JSON object, or when any time in it is not a text.
PromptBundleTimestampIndex readTeacherPromptTimestampMetadata(AppDatabase &database, qint64 remoteCourseId,
                                                              qint64 teacherServerId);

// A signed-in teacher's application, after the gate and the template check:
// in one transaction the teacher's templates (any prompt name) of the
// course key, the teacher-wide ones and the student-global ones of the
// students assigned before are deactivated, the profiles of the same scopes
// deleted, and every pass config of the course version deleted; then every
// entry is imported (student entries need a server id of at least 1 and
// become local students of the teacher, assigned to the course), the time
// texts are recorded when the teacher has a server id, and every cached
// prompt is dropped. A document that does not apply changes nothing.
void applyForTeacher(AppDatabase &database, PromptRepository &prompts, const PromptTemplateValidator &validator,
                     const CourseVersion &course, const User &teacher, const Json &document, qint64 remoteCourseId,
                     const QDateTime &now);

// The document of a teacher's course version as uploads carry it, keeping
// the recorded time texts of the course's last import where the rows still
// have those times.
Json buildPromptBundleMetadata(AppDatabase &database, const CourseVersion &course, qint64 remoteCourseId,
                               const User &teacher);

} // namespace bundlepromptmetadata
} // namespace corvida
