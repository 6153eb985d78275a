#include "server/marketplace_tables.h"

#include "server/server_database.h"

namespace corvida::server {

void createMarketplaceTables(ServerDatabase &database)
{
    database.table<ServerCourses>().create();
    database.table<CourseSubjectLabels>().create();
    database.table<Enrollments>().create();
    database.table<EnrollmentRequests>().create();
    database.table<QuitRequests>().create();
    for (const char *statement : {
             "CREATE INDEX IF NOT EXISTS idx_courses_teacher ON courses(teacher_id)",
             "CREATE INDEX IF NOT EXISTS idx_enrollments_course ON enrollments(course_id)",
             "CREATE INDEX IF NOT EXISTS idx_enrollments_student ON enrollments(student_id)",
             "CREATE INDEX IF NOT EXISTS idx_enrollment_requests_course ON enrollment_requests(course_id)",
             "CREATE INDEX IF NOT EXISTS idx_enrollment_requests_student ON enrollment_requests(student_id)",
             "CREATE INDEX IF NOT EXISTS idx_quit_requests_enrollment ON quit_requests(enrollment_id)",
         }) {
        database.execute(QString::fromLatin1(statement));
    }
}

} // namespace corvida::server
