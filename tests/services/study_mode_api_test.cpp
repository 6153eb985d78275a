// The study-mode operations of the marketplace client: exactly what goes
// out and how answers read, against scripted connections; and the whole
// road against our own server, in-process.

#include "services/device/device_identity_service.h"
#include "services/client/marketplace_api_service.h"

#include "scripted_marketplace.h"
#include "support/first_party_test_support.h"
#include "support/protected_store_doubles.h"
#include "support/qt_printers.h"
#include "support/test_env.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <functional>

using namespace corvida;

namespace {

using server::Role;

// TestServer::kStartTime is Friday 2027-01-15 08:00 UTC.
constexpr int kFriday = 5;

// A snapshot with deliberately padded texts, so a test can tell whether the client trims them. The
// offset of 480 minutes is eight hours ahead of UTC, so the default minute, 8:00, is a free choice
// and does not follow from the server's clock.
DeviceIdentitySnapshot device(int weekday = kFriday, int minute = 8 * 60)
{
    return {QStringLiteral(" laptop-1 "), QStringLiteral(" Sam's laptop "), QStringLiteral("windows"),
            QStringLiteral(" Asia/Shanghai "), 480, weekday, minute, QStringLiteral("1.0")};
}

// Serves two kinds of test. Scripted ones queue an answer and inspect the exact request; the
// others use real clients signed in to an in-process server. Both parts are built for every test,
// though each test uses one.
class StudyModeApi : public test::ScriptedMarketplace {
protected:
    // ---- scripted connections ----
    MarketplaceApiService scripted()
    {
        // Sign-in comes before the client is made, so its calls have tokens to send.
        signIn();
        return service();
    }

    // Queues one answer for the next request, so each call in a scripted test needs its own reply
    // beforehand. It hides the base class's function of the same name, hence the qualified call.
    void reply(int status, const QByteArray &body = {}) { ScriptedMarketplace::reply({test::answer(status, body)}); }

    // Needs at least one request already sent, because back() on an empty list is undefined.
    const ApiHttpRequest &lastSent() const { return script->sent.back().request; }
    Json lastBody() const { return parseJson(lastSent().body); }

    // ---- our server ----
    test::TestServer server;
    // Both accounts are created on the server, so they must stay declared after it.
    test::SignedInStore teacher = test::signInTestAccount(server, QStringLiteral("tina"), Role::Teacher);
    test::SignedInStore student = test::signInTestAccount(server, QStringLiteral("sam"), Role::Student);

    // Links the two accounts through a course. The server tests call it first, before the teacher
    // acts on the student or lists devices.
    void enrolStudent()
    {
        const qint64 course = server.seedCourse(teacher.account.userId, {.subject = QStringLiteral("Algebra")});
        server.seedEnrollment(course, student.account.userId);
    }

    MarketplaceApiService clientOf(const test::SignedInStore &user)
    {
        return MarketplaceApiService(user.storage.service, {.baseUrl = server.baseUrl()});
    }

    // Turns a call into a status that can be compared. 200 means only that nothing was thrown, a
    // refusal gives the status carried by the exception, which may be absent, and exceptions of
    // other types pass through and fail the test.
    std::optional<int> statusOf(QCoro::Task<void> call)
    {
        try {
            test::run(std::move(call));
        } catch (const MarketplaceApiException &error) {
            return error.statusCode();
        }
        return 200;
    }
};

// ---- scripted ----

TEST_F(StudyModeApi, HeartbeatSendsTheTrimmedDeviceAsLinuxAndAnEmptyAnswerReadsAsOff)
{
    const MarketplaceApiService api = scripted();
    // A success with no body at all must read as a default response, not as a format error.
    reply(200);
    // Weekday 7 and minute 1439, which is 23:59, are the upper ends of their ranges and must go
    // out unchanged.
    EXPECT_EQ(test::run(api.heartbeatStudentDevice(true, device(7, 1439))), StudentDeviceHeartbeatResponse{});
    EXPECT_EQ(lastSent().method, "POST");
    EXPECT_EQ(lastSent().url.path(), "/api/student/device/heartbeat");
    // Compared as raw text, so the order of the keys counts too. The snapshot says windows and
    // version 1.0, but the request carries linux and an empty version.
    EXPECT_EQ(lastSent().body, R"({"device_key":"laptop-1","device_name":"Sam's laptop","platform":"linux",)"
                               R"("timezone_name":"Asia/Shanghai","timezone_offset_minutes":480,"local_weekday":7,)"
                               R"("local_minute_of_day":1439,"current_study_mode_enabled":true,"app_version":""})");

    reply(200, R"({"effective_enabled": true, "effective_source": "override", "controller_teacher_user_id": 9,
                   "controller_teacher_name": "Ms Li", "active_schedule_id": null})");
    // The null schedule id reads as 0 and the label missing from the answer as empty text, so
    // neither makes the answer invalid.
    EXPECT_EQ(test::run(api.heartbeatStudentDevice(false, device())),
              (StudentDeviceHeartbeatResponse{true, "override", 9, "Ms Li", 0, ""}));

    // Two kinds of bad answer stay apart: a body of the wrong shape becomes the client's own
    // exception with a message, while a field of the wrong type throws JsonReadError.
    reply(200, "[]");
    EXPECT_EQ(failureOf([&] { return api.heartbeatStudentDevice(false, device()); }).message(),
              "Unexpected response format.");
    reply(200, R"({"effective_enabled": "yes"})");
    EXPECT_THROW(test::run(api.heartbeatStudentDevice(false, device())), JsonReadError);
}

TEST_F(StudyModeApi, EveryPinGoesOutTrimmed)
{
    const MarketplaceApiService api = scripted();
    const QString pin = QStringLiteral("  2468\t");
    // The calls are wrapped in functions because a coroutine starts as soon as it is created.
    // Unwrapped, all five would send their requests before the loop had queued any answer.
    const std::vector<std::pair<std::string, std::function<QCoro::Task<void>()>>> calls = {
        {"/api/student/study-mode/verify-control-pin",
         [&] { return api.verifyStudentStudyModeControlPin(pin, {3, 600}); }},
        {"/api/teacher/control-pin", [&] { return api.upsertTeacherControlPin(pin); }},
        {"/api/teacher/students/12/study-mode/override", [&] { return api.setStudentStudyModeOverride(pin, true, 12); }},
        {"/api/teacher/students/12/study-mode/schedules",
         [&] { return api.createStudentStudyModeSchedule(pin, {.studentUserId = 12, .mode = "weekly"}); }},
        {"/api/teacher/students/12/study-mode/schedules/34/delete",
         [&] { return api.deleteStudentStudyModeSchedule(pin, 34, 12); }},
    };
    for (const auto &[path, call] : calls) {
        SCOPED_TRACE(path);
        reply(200);
        test::run(call());
        EXPECT_EQ(lastSent().url.path().toStdString(), path);
        // The tab and the spaces are gone in each of the five bodies. A PIN sent untrimmed from
        // one screen would not match the one stored from another.
        EXPECT_EQ(lastBody().at("control_pin"), "2468");
    }
    // Each call sends one request, so these indexes follow the order of the list above: 0 is the
    // PIN check and 2 the override. Reordering the list breaks them.
    EXPECT_EQ(script->sent[0].request.body, R"({"control_pin":"2468","local_weekday":3,"local_minute_of_day":600})");
    EXPECT_EQ(script->sent[2].request.body, R"({"enabled":true,"control_pin":"2468"})");
}

TEST_F(StudyModeApi, SchedulesGoOutWithTheUnusedFieldsEmptyOrZero)
{
    const MarketplaceApiService api = scripted();
    reply(200);
    // A weekly night schedule from 22:00 (1320) to 6:00 (360). The end lies before the start, and
    // the client sends both as given without swapping or refusing them.
    test::run(api.createStudentStudyModeSchedule(QStringLiteral("1"), {.studentUserId = 5,
                                                                       .mode = QStringLiteral("weekly"),
                                                                       .enabled = false,
                                                                       .timezoneNameSnapshot = QStringLiteral("UTC"),
                                                                       .localWeekday = 7,
                                                                       .localStartMinuteOfDay = 1320,
                                                                       .localEndMinuteOfDay = 360}));
    EXPECT_EQ(lastSent().body, R"({"mode":"weekly","enabled":false,"control_pin":"1","start_at_utc":"",)"
                               R"("end_at_utc":"","local_weekday":7,"local_start_minute_of_day":1320,)"
                               R"("local_end_minute_of_day":360,"timezone_name_snapshot":"UTC",)"
                               R"("timezone_offset_snapshot_minutes":0})");
    reply(200);
    // enabled is not set here and goes out as true, so that is its default. The offset of -300
    // minutes, five hours behind UTC, must keep its sign.
    test::run(api.createStudentStudyModeSchedule(QStringLiteral("1"),
                                                 {.studentUserId = 5,
                                                  .mode = QStringLiteral("one_time"),
                                                  .timezoneOffsetSnapshotMinutes = -300,
                                                  .startAtUtc = QStringLiteral("2025-03-10T13:00:00.000Z"),
                                                  .endAtUtc = QStringLiteral("2025-03-10T14:00:00.000Z")}));
    EXPECT_EQ(lastSent().body, R"({"mode":"one_time","enabled":true,"control_pin":"1",)"
                               R"("start_at_utc":"2025-03-10T13:00:00.000Z","end_at_utc":"2025-03-10T14:00:00.000Z",)"
                               R"("local_weekday":0,"local_start_minute_of_day":0,"local_end_minute_of_day":0,)"
                               R"("timezone_name_snapshot":"","timezone_offset_snapshot_minutes":-300})");

    // Three entries give two summaries: the empty object becomes one with default values, while
    // the bare 7 is not an object and is skipped.
    reply(200, R"([{"schedule_id": 4, "mode": "weekly", "display_label": "Weekly", "updated_at": "2027-01-15"},
                   {}, 7])");
    EXPECT_EQ(test::run(api.listStudentStudyModeSchedules(5)),
              (std::vector<StudyModeScheduleSummary>{{4, "Weekly", "2027-01-15"}, {}}));
    EXPECT_EQ(lastSent().method, "GET");
    EXPECT_EQ(lastSent().url.path(), "/api/teacher/students/5/study-mode/schedules");
    // A weekday given as text fails the whole list instead of being read as 0.
    reply(200, R"([{"schedule_id": 4, "local_weekday": "Monday"}])");
    EXPECT_THROW(test::run(api.listStudentStudyModeSchedules(5)), JsonReadError);
}

TEST_F(StudyModeApi, AMissingOrNullOverrideIsAbsentAndFalseStaysFalse)
{
    const MarketplaceApiService api = scripted();
    // Four students cover the states of the override: null, missing, false and true. The stray 3
    // among the devices must be skipped without losing the real device beside it.
    reply(200, R"([
        {"student_user_id": 1, "student_username": "a", "has_teacher_control_pin": true,
         "teacher_manual_override": null, "devices": [
            {"device_key": "k", "device_name": "Laptop", "platform": "linux", "timezone_name": "",
             "timezone_offset_minutes": 330, "online": true, "last_seen_at": "2027-01-15T08:00:00.000Z",
             "current_study_mode_enabled": true, "effective_study_mode_enabled": false,
             "effective_source": "default", "effective_schedule_id": 0, "effective_schedule_label": "",
             "controller_teacher_user_id": 0, "controller_teacher_name": ""}, 3]},
        {"student_user_id": 2},
        {"student_user_id": 3, "teacher_manual_override": false},
        {"student_user_id": 4, "teacher_manual_override": true}])");
    const std::vector<TeacherStudentDeviceSummary> students = test::run(api.listTeacherStudentDevices());
    EXPECT_EQ(lastSent().url.path(), "/api/teacher/student-devices");
    ASSERT_EQ(students.size(), 4u);
    EXPECT_EQ(students[0].teacherManualOverride, std::nullopt);
    EXPECT_TRUE(students[0].hasTeacherControlPin);
    // The device reports study mode on while the effective state is off. Different values in the
    // two neighbouring flags show that they are not swapped when read.
    EXPECT_EQ(students[0].devices,
              (std::vector<TeacherStudentDevice>{
                  {"Laptop", "linux", "", 330, true, "2027-01-15T08:00:00.000Z", true, false, ""}}));
    EXPECT_EQ(students[1], (TeacherStudentDeviceSummary{{}, 2, "", false, std::nullopt}));
    // The expected value is a filled optional holding false. Absent means the teacher has decided
    // nothing, false means the teacher has switched study mode off, and the two must not merge.
    EXPECT_EQ(students[2].teacherManualOverride, std::optional<bool>(false));
    EXPECT_EQ(students[3].teacherManualOverride, std::optional<bool>(true));

    // A list wrapped in an object is refused, not read as an empty list, which would look like a
    // teacher without students.
    reply(200, R"({"students": []})");
    EXPECT_EQ(failureOf([&] { return api.listTeacherStudentDevices(); }).message(), "Unexpected response format.");
    reply(200, R"([{"teacher_manual_override": "on"}])");
    EXPECT_THROW(test::run(api.listTeacherStudentDevices()), JsonReadError);
}

TEST_F(StudyModeApi, RefusalsReachTheCallerWithTheirStatus)
{
    const MarketplaceApiService api = scripted();
    // All three statuses take the same path, and the caller needs both parts: the status to tell
    // the cases apart and the server's message to show.
    for (const int status : {403, 409, 429}) {
        reply(status, R"({"message": "Refused."})");
        const MarketplaceApiException error =
            failureOf([&] { return api.verifyStudentStudyModeControlPin(QStringLiteral("1"), {1, 0}); });
        EXPECT_EQ(error.statusCode(), status);
        EXPECT_EQ(error.message(), "Refused.");
    }
    // Without a body there is no message to pass on, so the client supplies a general one.
    reply(403);
    EXPECT_EQ(failureOf([&] { return api.setStudentStudyModeOverride(QStringLiteral("1"), false, 3); }).message(),
              "Request failed.");
}

// ---- our server ----

TEST_F(StudyModeApi, OverrideAndPinCheckAgainstTheServer)
{
    enrolStudent();
    const MarketplaceApiService teacherApi = clientOf(teacher);
    const MarketplaceApiService studentApi = clientOf(student);
    // Stored with padding here and used as "2468" from now on, so the calls below fail if the
    // trimming is lost.
    test::run(teacherApi.upsertTeacherControlPin(QStringLiteral(" 2468 ")));
    // The teacher has a PIN but has set neither an override nor a schedule, so the source is
    // default and no controller is named.
    EXPECT_EQ(test::run(studentApi.heartbeatStudentDevice(false, device())),
              (StudentDeviceHeartbeatResponse{false, "default", 0, "", 0, ""}));

    test::run(teacherApi.setStudentStudyModeOverride(QStringLiteral("2468"), true, student.account.userId));
    // The answer now names the teacher as controller. Its schedule id stays 0, because an override
    // and not a schedule decided.
    EXPECT_EQ(test::run(studentApi.heartbeatStudentDevice(true, device())),
              (StudentDeviceHeartbeatResponse{true, "override", teacher.account.userId, "tina", 0, ""}));

    const std::vector<TeacherStudentDeviceSummary> students = test::run(teacherApi.listTeacherStudentDevices());
    ASSERT_EQ(students.size(), 1u);
    EXPECT_EQ(students[0].studentUsername, "sam");
    EXPECT_EQ(students[0].teacherManualOverride, std::optional<bool>(true));
    ASSERT_EQ(students[0].devices.size(), 1u);
    EXPECT_EQ(students[0].devices[0].deviceName, "Sam's laptop");
    EXPECT_EQ(students[0].devices[0].platform, "linux");
    // This flag repeats what the last heartbeat reported, which was true; the first one had said
    // false. The effective flag below comes from the override.
    EXPECT_TRUE(students[0].devices[0].currentStudyModeEnabled);
    EXPECT_TRUE(students[0].devices[0].effectiveStudyModeEnabled);

    // With the override on, the wrong PIN gets 403 and the right one passes, even with spaces
    // around it.
    EXPECT_EQ(statusOf(studentApi.verifyStudentStudyModeControlPin(QStringLiteral("1357"), {kFriday, 480})), 403);
    EXPECT_EQ(statusOf(studentApi.verifyStudentStudyModeControlPin(QStringLiteral(" 2468 "), {kFriday, 480})), 200);
    test::run(teacherApi.setStudentStudyModeOverride(QStringLiteral("2468"), false, student.account.userId));
    // The same right PIN now gets 409: with study mode switched off by the override, the check is
    // refused for a reason other than the PIN.
    EXPECT_EQ(statusOf(studentApi.verifyStudentStudyModeControlPin(QStringLiteral("2468"), {kFriday, 480})), 409);
    EXPECT_EQ(statusOf(teacherApi.setStudentStudyModeOverride(QStringLiteral("0"), true, student.account.userId)),
              403);

    // The sixth wrong PIN in a row is refused before it is checked.
    test::run(teacherApi.setStudentStudyModeOverride(QStringLiteral("2468"), true, student.account.userId));
    // Five wrong tries, each still answered as a wrong PIN. The earlier 1357 must no longer count,
    // or the fifth try here would already be the sixth and get 429.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(statusOf(studentApi.verifyStudentStudyModeControlPin(QStringLiteral("0"), {kFriday, 480})), 403);
    }
    // This sixth try carries the right PIN and the override is on again, so it would pass if it
    // were checked. The 429 therefore comes from the count alone.
    EXPECT_EQ(statusOf(studentApi.verifyStudentStudyModeControlPin(QStringLiteral("2468"), {kFriday, 480})), 429);
}

TEST_F(StudyModeApi, SchedulesDecideAndEndOverridesAgainstTheServer)
{
    enrolStudent();
    const MarketplaceApiService teacherApi = clientOf(teacher);
    const MarketplaceApiService studentApi = clientOf(student);
    const qint64 studentId = student.account.userId;
    // No control PIN exists yet, so there is nothing to compare with and the server answers 409,
    // not the 403 of a wrong PIN.
    EXPECT_EQ(statusOf(teacherApi.setStudentStudyModeOverride(QStringLiteral("2468"), true, studentId)), 409);
    test::run(teacherApi.upsertTeacherControlPin(QStringLiteral("2468")));

    // Friday 16:00 on the device; a weekly schedule 16:00-17:00 there.
    test::run(teacherApi.createStudentStudyModeSchedule(
        QStringLiteral("2468"), {.studentUserId = studentId,
                                 .mode = QStringLiteral("weekly"),
                                 .timezoneNameSnapshot = QStringLiteral("Asia/Shanghai"),
                                 .timezoneOffsetSnapshotMinutes = 480,
                                 .localWeekday = kFriday,
                                 .localStartMinuteOfDay = 16 * 60,
                                 .localEndMinuteOfDay = 17 * 60}));
    // The create call returns nothing, so the list is where the new schedule's id comes from. The
    // heartbeat and the deletion below both need it.
    const std::vector<StudyModeScheduleSummary> schedules =
        test::run(teacherApi.listStudentStudyModeSchedules(studentId));
    ASSERT_EQ(schedules.size(), 1u);
    const QString label = QStringLiteral("Weekly Friday 16:00-17:00 (Asia/Shanghai): ON");
    EXPECT_EQ(schedules[0].displayLabel, label);
    // The device reports study mode off and is told on. 16:00 is the first minute of the schedule
    // and already belongs to it.
    EXPECT_EQ(test::run(studentApi.heartbeatStudentDevice(false, device(kFriday, 16 * 60))),
              (StudentDeviceHeartbeatResponse{true, "schedule", teacher.account.userId, "tina",
                                              schedules[0].scheduleId, label}));
    // The end is exclusive: minute 1020, 17:00, is outside. The server's clock has not moved, so
    // the schedule is judged by the local time that the device sends.
    EXPECT_EQ(test::run(studentApi.heartbeatStudentDevice(false, device(kFriday, 17 * 60))).effectiveSource,
              "default");

    // An override off holds until the schedule's end at 17:00 there (09:00 UTC).
    test::run(teacherApi.setStudentStudyModeOverride(QStringLiteral("2468"), false, studentId));
    // 16:30 lies inside the schedule, which alone would say on, so the source shows that the
    // override takes precedence.
    EXPECT_EQ(test::run(studentApi.heartbeatStudentDevice(false, device(kFriday, 16 * 60 + 30))).effectiveSource,
              "override");
    // From 08:00 to 09:00 UTC, which is 17:00 at the device's offset of 480 minutes, exactly the
    // moment when the override runs out.
    server.advanceClock(3600);
    // The device still sends 16:30, so the schedule applies again although the server's clock has
    // passed its end. The override ends by the server's clock, the schedule by the device's time.
    EXPECT_EQ(test::run(studentApi.heartbeatStudentDevice(false, device(kFriday, 16 * 60 + 30))).effectiveSource,
              "schedule");
    // The expired override is also gone from the teacher's list, and reads as absent rather than
    // as false.
    EXPECT_EQ(test::run(teacherApi.listTeacherStudentDevices())[0].teacherManualOverride, std::nullopt);

    test::run(teacherApi.deleteStudentStudyModeSchedule(QStringLiteral("2468"), schedules[0].scheduleId, studentId));
    EXPECT_TRUE(test::run(teacherApi.listStudentStudyModeSchedules(studentId)).empty());
}

} // namespace
