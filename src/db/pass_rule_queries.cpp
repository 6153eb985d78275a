/*
 * Stores the weights and pass threshold of one student in one course version and turns the stored
 * row into the rule in force. The two storing methods look for an existing row, then update or
 * insert through writeConfig; every writer ends by notifying the course's teacher. Single reads
 * and watches select by the same key condition, so they agree on which row counts.
 */
#include "db/pass_rule_queries.h"

#include "db/app_database.h"

namespace corvida {

namespace {

SqlCondition configKey(const StudentPassConfigsTable &configs, const StudentCourseKey &key)
{
    return configs.col.courseVersionId == key.courseVersionId && configs.col.studentId == key.studentId;
}

StudentPassConfigsCompanion weightValues(const PassWeights &weights)
{
    // Sets neither key nor times; the callers add the times, and writeConfig adds the key when it
    // inserts.
    return {.easyWeight = weights.easyWeight,
            .mediumWeight = weights.mediumWeight,
            .hardWeight = weights.hardWeight,
            .passThreshold = weights.passThreshold};
}

// Updates the student's row when there is one, else inserts it.
void writeConfig(StudentPassConfigsTable &configs, const std::optional<StudentPassConfig> &existing,
                 const StudentCourseKey &key, StudentPassConfigsCompanion values)
{
    // The row found already carries the key, so the update leaves those columns out and goes by
    // row id.
    if (existing) {
        configs.update(values, configs.col.id == existing->id);
        return;
    }
    // The values are this function's own copy, so completing them does not alter the caller's.
    values.courseVersionId = key.courseVersionId;
    values.studentId = key.studentId;
    configs.insert(values);
}

} // namespace

AppDatabase &PassRuleQueries::db()
{
    return static_cast<AppDatabase &>(*this);
}

void PassRuleQueries::notifyCourseTeacher(qint64 courseVersionId)
{
    AppDatabase &database = db();
    // The teacher is looked up at this point; a course version without one gives an empty set, and
    // no notice goes out.
    database.notifySyncRelevantUsers(database.syncAffectedUsersForCourseTeacherOnly(courseVersionId));
}

std::optional<StudentPassConfig> PassRuleQueries::getStudentPassConfig(const StudentCourseKey &key)
{
    auto &configs = db().studentPassConfigs();
    return configs.selectFirst(configKey(configs, key));
}

std::unique_ptr<QueryStream<std::optional<StudentPassConfig>>>
PassRuleQueries::watchStudentPassConfig(const StudentCourseKey &key)
{
    auto &configs = db().studentPassConfigs();
    return configs.watchFirst(configKey(configs, key));
}

void PassRuleQueries::upsertStudentPassConfig(const StudentCourseKey &key, const PassWeights &weights)
{
    const QDateTime now = QDateTime::currentDateTime();
    auto &configs = db().studentPassConfigs();
    StudentPassConfigsCompanion values = weightValues(weights);
    // The creation time is left unset, so an update cannot overwrite the stored one.
    values.updatedAt = std::optional<QDateTime>(now);
    writeConfig(configs, getStudentPassConfig(key), key, std::move(values));
    notifyCourseTeacher(key.courseVersionId);
}

void PassRuleQueries::importStudentPassConfig(const StudentCourseKey &key, const PassWeights &weights,
                                              const PassConfigTimes &times)
{
    const QDateTime now = QDateTime::currentDateTime();
    // With only an update time of 10:00, both times become 10:00. With neither, both take the same
    // moment, as the clock was read once above. Conversion to UTC changes the notation, not the
    // moment.
    const QDateTime createdAt = times.createdAt.value_or(times.updatedAt.value_or(now)).toUTC();
    const QDateTime updatedAt = times.updatedAt.value_or(times.createdAt.value_or(now)).toUTC();
    auto &configs = db().studentPassConfigs();
    StudentPassConfigsCompanion values = weightValues(weights);
    values.createdAt = createdAt;
    values.updatedAt = std::optional<QDateTime>(updatedAt);
    writeConfig(configs, getStudentPassConfig(key), key, std::move(values));
    notifyCourseTeacher(key.courseVersionId);
}

void PassRuleQueries::deleteStudentPassConfig(const StudentCourseKey &key)
{
    auto &configs = db().studentPassConfigs();
    configs.deleteWhere(configKey(configs, key));
    // Sent without checking whether a row was deleted.
    notifyCourseTeacher(key.courseVersionId);
}

void PassRuleQueries::deleteStudentPassConfigsForCourse(qint64 courseVersionId)
{
    auto &configs = db().studentPassConfigs();
    // Covers the configurations of all students in the course version, with a single notice to the
    // teacher afterwards.
    configs.deleteWhere(configs.col.courseVersionId == courseVersionId);
    notifyCourseTeacher(courseVersionId);
}

ResolvedStudentPassRule PassRuleQueries::resolveStudentPassRule(const StudentCourseKey &key)
{
    return ResolvedStudentPassRule::fromConfig(getStudentPassConfig(key));
}

std::unique_ptr<QueryStream<ResolvedStudentPassRule>>
PassRuleQueries::watchResolvedStudentPassRule(const StudentCourseKey &key)
{
    AppDatabase &database = db();
    auto &configs = database.studentPassConfigs();
    // Limited to one row, like the single read. The mapping runs on each result, so once the
    // configuration is deleted the stream delivers the default rule rather than nothing.
    return database.watch<ResolvedStudentPassRule>(configs.selectQuery(configKey(configs, key), {}, 1),
                                                   [](std::vector<SqlRow> rows) {
                                                       if (rows.empty()) {
                                                           return ResolvedStudentPassRule();
                                                       }
                                                       return ResolvedStudentPassRule::fromConfig(
                                                           sql::readRecord<StudentPassConfig>(rows.front()));
                                                   });
}

} // namespace corvida
