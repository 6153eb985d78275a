#pragma once

// Teachers' prompt templates, stored as versions per slot, and student
// prompt profiles, one per exact scope, with the prompt context merged from
// them. Every course key goes through normalizePromptCourseKey.

#include "db/query_stream.h"
#include "db/tables_prompts_settings.h"
#include "db/prompt_scope.h"

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace corvida {

class AppDatabase;

// One teacher's versions of one prompt in one scope.
struct PromptSlot {
    qint64 teacherId = 0;
    PromptScope scope{};
    QString promptName{};
};

// The eight texts of a student prompt profile; a blank text counts as none.
struct StudentPromptProfileFields {
    std::optional<QString> gradeLevel{};
    std::optional<QString> readingLevel{};
    std::optional<QString> preferredLanguage{};
    std::optional<QString> interests{};
    std::optional<QString> preferredTone{};
    std::optional<QString> preferredPace{};
    std::optional<QString> preferredFormat{};
    std::optional<QString> supportNotes{};
};

// A student's profile merged over the four scopes, as the prompt quotes it:
// labelled lines joined by "\n", "" when there is none.
struct StudentPromptContext {
    QString studentProfile{};
    QString studentPreferences{};

    bool operator==(const StudentPromptContext &) const = default;
};

// A base of AppDatabase: call these on the database object. Every writer
// notifies the slot's or profile's teacher (after its transaction).
class PromptQueries {
public:
    // --- Prompt templates ---

    // Adds an active version; the slot's other versions become inactive.
    qint64 insertPromptTemplate(const PromptSlot &slot, const QString &content);
    // As insert, but a stored version with the same content and creation
    // second is reactivated instead of copied. Returns the active version's id.
    qint64 importPromptTemplate(const PromptSlot &slot, const QString &content, const QDateTime &createdAt);
    // Activates one of the slot's versions; an id outside the slot leaves the
    // slot with no active version.
    void setActivePromptTemplate(const PromptSlot &slot, qint64 templateId);
    void clearActivePromptTemplates(const PromptSlot &slot);
    std::optional<PromptTemplate> getActivePromptTemplate(const PromptSlot &slot);
    // Every version of the slot, newest first.
    std::unique_ptr<QueryStream<std::vector<PromptTemplate>>> watchPromptTemplates(const PromptSlot &slot);

    // --- Student prompt profiles ---

    // The scope's newest row (by update time, then creation time).
    std::optional<StudentPromptProfile> getStudentPromptProfile(qint64 teacherId, const PromptScope &scope);
    // Updates the scope's newest row in place (blank texts stored as NULL),
    // or inserts one; updated_at is now.
    void upsertStudentPromptProfile(qint64 teacherId, const PromptScope &scope, const StudentPromptProfileFields &fields);
    // As upsert, with the given times (each falling back on the other, then
    // on now); an existing row takes the creation time too.
    void importStudentPromptProfile(qint64 teacherId, const PromptScope &scope, const StudentPromptProfileFields &fields,
                                    const std::optional<QDateTime> &createdAt,
                                    const std::optional<QDateTime> &updatedAt);
    // Removes every row of the scope.
    void deleteStudentPromptProfile(qint64 teacherId, const PromptScope &scope);
    // Each text taken from the narrowest scope that has it (course and
    // student, student, course, teacher-wide), in the fixed line order.
    StudentPromptContext resolveStudentPromptContext(qint64 teacherId, const PromptScope &scope);

protected:
    PromptQueries() = default;
    ~PromptQueries() = default;

private:
    AppDatabase &db();
    std::optional<StudentPromptProfile> newestStudentPromptProfile(qint64 teacherId, const PromptScope &scope);
    void writeStudentPromptProfile(qint64 teacherId, const PromptScope &scope, const StudentPromptProfileFields &fields,
                                   const QDateTime &updatedAt, const std::optional<QDateTime> &createdAt);
    void notifyTeacher(qint64 teacherId);
};

} // namespace corvida
