#pragma once

// The prompt metadata document of a course bundle ("_corvida/prompt_bundle.json")
// as the enrollment sync applies it on import: the gate, the check of every
// template before any write, and a student's application of the course-wide
// entries and those naming the student. Synchronous database work.

#include "common/json.h"
#include "db/app_database.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace corvida {

class PromptRepository;
class PromptTemplateValidator;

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

// A signed-in student's application: after the gate and the template check,
// the "learn" and "review" templates of the course's teacher in the four
// scopes that concern this student are deactivated, the teacher's profiles
// of those scopes and the student's pass configuration of the course are
// deleted (one transaction); then the course-wide entries and the entries
// that name the student (by server id, or by user name in any case) are
// imported, and every cached prompt is dropped. A document that does not
// apply changes nothing.
void applyForStudent(AppDatabase &database, PromptRepository &prompts, const PromptTemplateValidator &validator,
                     const CourseVersion &course, const User &student, const Json &document, const QDateTime &now);

} // namespace bundlepromptmetadata
} // namespace corvida
