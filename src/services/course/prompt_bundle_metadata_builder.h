#pragma once

#include "common/json.h"
#include "db/app_database.h"
#include "llm/prompt_template_validator.h"
#include "services/course/prompt_bundle_timestamp_metadata.h"

#include <QHash>
#include <QString>

#include <optional>
#include <vector>

namespace corvida {

// The prompt metadata document of a teacher's course bundle (schema
// "corvida_prompt_bundle_v1"): the teacher's active prompt templates of every
// scope that reaches the course, the student prompt profiles and the
// students' pass rules, with students named by their server identity.
//
// Made per use. build() throws StateError, and returns nothing partial, when
// a student it must name has no synced server id, or a template fails the
// prompt variable check; database errors pass on.
class PromptBundleMetadataBuilder {
public:
    explicit PromptBundleMetadataBuilder(AppDatabase &database, PromptTemplateValidator validator = {});

    // Keys "schema", "remote_course_id", "teacher_username",
    // "prompt_templates", "student_prompt_profiles", "student_pass_configs".
    // A course version without a source path gives the lists empty and reads
    // nothing. Times are UTC texts, except that a text of `timestampMetadata`
    // for the same instant is kept as it was written.
    Json build(const CourseVersion &courseVersion, qint64 remoteCourseId, const User &teacher,
               const PromptBundleTimestampIndex &timestampMetadata = {});

private:
    struct BuildContext;

    Json buildPromptTemplatesPayload(BuildContext &context);
    Json buildProfilesPayload(BuildContext &context);
    Json buildPassConfigsPayload(BuildContext &context);
    static Json profileToJson(const StudentPromptProfile &profile, const QString &scope, const std::optional<User> &student,
                              const PromptBundleTimestampIndex &timestampMetadata);
    void requireValidPromptTemplate(const PromptTemplate &promptTemplate, const QString &scope) const;
    std::optional<User> studentForScope(BuildContext &context, const QString &kind, std::optional<qint64> studentId);
    User requireStudentForMetadata(BuildContext &context, const QString &kind, qint64 studentId);

    std::vector<PromptTemplate> activeTemplates(qint64 teacherId, const SqlCondition &scope);

    AppDatabase &m_database;
    PromptTemplateValidator m_validator;
};

} // namespace corvida
