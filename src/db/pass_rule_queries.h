#pragma once

// Students' pass configurations (a teacher's weights and threshold for one
// student in one course version) and the pass rules resolved from them.

#include "db/query_params.h"
#include "db/query_stream.h"
#include "db/resolved_student_pass_rule.h"
#include "db/tables_tutoring.h"

#include <QDateTime>

#include <memory>
#include <optional>

namespace corvida {

class AppDatabase;

// The times of a configuration that comes from elsewhere (a course bundle).
struct PassConfigTimes {
    std::optional<QDateTime> createdAt{};
    std::optional<QDateTime> updatedAt{};
};

// A base of AppDatabase: call these on the database object. Every writer
// stores the weights as passed (the rule guards its own arithmetic) and then
// notifies the course version's teacher, since the configurations travel in
// the teacher's course bundles.
class PassRuleQueries {
public:
    std::optional<StudentPassConfig> getStudentPassConfig(const StudentCourseKey &key);
    std::unique_ptr<QueryStream<std::optional<StudentPassConfig>>> watchStudentPassConfig(const StudentCourseKey &key);

    // Inserts the row (created_at now) or updates the existing one (created_at
    // stays); updated_at becomes now.
    void upsertStudentPassConfig(const StudentCourseKey &key, const PassWeights &weights);
    // Stores a configuration with its own times: a missing time takes the
    // other one, and now when both are missing. An existing row takes both
    // times, its creation time included.
    void importStudentPassConfig(const StudentCourseKey &key, const PassWeights &weights, const PassConfigTimes &times);
    void deleteStudentPassConfig(const StudentCourseKey &key);
    void deleteStudentPassConfigsForCourse(qint64 courseVersionId);

    // The student's rule: the configuration's values, else the defaults.
    ResolvedStudentPassRule resolveStudentPassRule(const StudentCourseKey &key);
    // The same, again after every committed write to the configurations.
    std::unique_ptr<QueryStream<ResolvedStudentPassRule>> watchResolvedStudentPassRule(const StudentCourseKey &key);

protected:
    PassRuleQueries() = default;
    ~PassRuleQueries() = default;

private:
    AppDatabase &db();
    void notifyCourseTeacher(qint64 courseVersionId);
};

} // namespace corvida
