#include "server/study_mode_tables.h"

#include "server/server_database.h"

namespace corvida::server {

void createStudyModeTables(ServerDatabase &database)
{
    database.table<TeacherControlPins>().create();
    database.table<StudyModeOverrides>().create();
    database.table<StudyModeSchedules>().create();
    database.table<DeviceStudyModeStates>().create();
    database.table<StudyModePinFailures>().create();
    database.table<StudyModePinLockouts>().create();
    database.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_study_mode_overrides_student "
                                    "ON study_mode_overrides(student_id)"));
    database.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_study_mode_schedules_student "
                                    "ON study_mode_schedules(student_id)"));
    database.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_study_mode_pin_failures_student "
                                    "ON study_mode_pin_failures(student_id)"));
}

} // namespace corvida::server
