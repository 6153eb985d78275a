// The study-mode endpoints: control PIN, overrides, schedules, the student's
// heartbeat and PIN check, and the teacher's view of the students' devices.

#include "server/account_tables.h"
#include "server/server_database.h"
#include "server/study_mode_state.h"
#include "server/study_mode_tables.h"
#include "support/test_server.h"

#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace corvida {
namespace {

using server::Role;
using test::HttpAnswer;
using test::SeededAccount;
using test::TestServer;

// TestServer::kStartTime is Friday 2027-01-15 08:00 UTC.
constexpr int kFriday = 5;
// Weekdays count from 1 for Monday to 7 for Sunday, so 0 and 8 are out of range. Saturday serves
// as the day after a Friday window that runs past midnight.
constexpr int kSaturday = 6;

// `rest` is whatever follows the student's study-mode prefix, with no leading slash: "override",
// "schedules" or "schedules/<id>/delete".
std::string studentPath(qint64 studentId, const std::string &rest)
{
    return "/api/teacher/students/" + std::to_string(studentId) + "/study-mode/" + rest;
}

// Gives the exact text the server's answers are compared with: UTC, milliseconds and a final Z.
// kStartTime + 30 becomes "2027-01-15T08:00:30.000Z".
std::string isoAt(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

// Every test gets a fresh server with two separate pairs: tina teaches sam, otto teaches sue.
// Tests act as tina and sam unless told otherwise, so a call across the pairs is a call about a
// foreign student. No PIN, override or schedule exists at the start; a test that needs overrides
// or schedules must set a PIN first.
class StudyModeEndpoints : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.seedEnrollment(course, student.userId);
        server.seedEnrollment(otherCourse, otherStudent.userId);
        // The device key must be the one heartbeat() sends, so that the sign-in and the later
        // heartbeats speak of a single device.
        deviceToken = signInFrom(student, "laptop-1");
    }

    // Signs the account in from a device; its new access token.
    QString signInFrom(const SeededAccount &account, const std::string &deviceKey)
    {
        // The zone sent here is eight hours ahead of UTC (480 minutes), the same as in heartbeat()
        // and weekly().
        const HttpAnswer answer = server.post("/api/auth/login", {{"username", account.username.toStdString()},
                                                                  {"password", account.password.toStdString()},
                                                                  {"device_key", deviceKey},
                                                                  {"device_name", "Sam's laptop"},
                                                                  {"platform", "linux"},
                                                                  {"timezone_name", "Asia/Shanghai"},
                                                                  {"timezone_offset_minutes", 480}});
        // EXPECT, not ASSERT: an ASSERT can't be used in a function that returns a value. After a
        // failed sign-in the token is empty, and the calls made with it fail in turn.
        EXPECT_EQ(answer.status, 200) << answer.body;
        return QString::fromStdString(answer.json.value("access_token", std::string()));
    }

    // Moves the clock past the access tokens' hour: signs the device and the
    // teacher in again.
    void passTime(qint64 seconds)
    {
        // The clock moves first, so that the new tokens count their hour from the new time. Only
        // the student's device and tina are signed in again: the other accounts keep their old
        // tokens, so a test that passes an hour must not go on using those.
        server.advanceClock(seconds);
        deviceToken = signInFrom(student, "laptop-1");
        teacher.accessToken = signInFrom(teacher, "desk-1");
    }

    // The weekday and minute are what the device claims its local clock shows; they don't follow
    // the server's clock, and each test picks them. An empty `token` stands for deviceToken, which
    // as a member can't be a default argument itself.
    HttpAnswer heartbeat(int weekday, int minute, bool current = false, const QString &token = {})
    {
        return server.post("/api/student/device/heartbeat",
                           {{"device_key", "laptop-1"},
                            {"device_name", "Sam's laptop"},
                            {"platform", "linux"},
                            {"timezone_name", "Asia/Shanghai"},
                            {"timezone_offset_minutes", 480},
                            {"local_weekday", weekday},
                            {"local_minute_of_day", minute},
                            {"current_study_mode_enabled", current},
                            {"app_version", ""}},
                           token.isEmpty() ? deviceToken : token);
    }

    // The default clock, Friday 08:00, is of no account while an override decides. A test that
    // relies on a weekly schedule must pass a time inside its window.
    HttpAnswer checkPin(const std::string &pin, int weekday = kFriday, int minute = 480)
    {
        return server.post("/api/student/study-mode/verify-control-pin",
                           {{"control_pin", pin}, {"local_weekday", weekday}, {"local_minute_of_day", minute}},
                           deviceToken);
    }

    HttpAnswer setPin(const SeededAccount &who, const std::string &pin)
    {
        return server.post("/api/teacher/control-pin", {{"control_pin", pin}}, who.accessToken);
    }

    // A null `who` means tina and a zero `studentId` means sam. Another teacher has to be given
    // with the PIN that teacher has set.
    HttpAnswer setOverride(bool enabled, const std::string &pin = "2468", const SeededAccount *who = nullptr,
                           qint64 studentId = 0)
    {
        return server.post(studentPath(studentId ? studentId : student.userId, "override"),
                           {{"enabled", enabled}, {"control_pin", pin}}, (who ? *who : teacher).accessToken);
    }

    // Minutes count from local midnight, and an end before the start means the window runs into
    // the next day. `enabled` is the state the schedule imposes, not whether the schedule is
    // active: with false it forces study mode off. The PIN is fixed, so the calling teacher must
    // have set 2468.
    Json weekly(int weekday, int start, int end, bool enabled = true)
    {
        return {{"mode", "weekly"},          {"enabled", enabled},
                {"control_pin", "2468"},     {"start_at_utc", ""},
                {"end_at_utc", ""},          {"local_weekday", weekday},
                {"local_start_minute_of_day", start}, {"local_end_minute_of_day", end},
                {"timezone_name_snapshot", "Asia/Shanghai"}, {"timezone_offset_snapshot_minutes", 480}};
    }

    // The weekly fields are zeroed because this mode doesn't use them: weekday 0 passes here,
    // while a weekly schedule with it is refused.
    Json oneTime(qint64 start, qint64 end, bool enabled = true)
    {
        return {{"mode", "one_time"},        {"enabled", enabled},
                {"control_pin", "2468"},     {"start_at_utc", isoAt(start)},
                {"end_at_utc", isoAt(end)},  {"local_weekday", 0},
                {"local_start_minute_of_day", 0}, {"local_end_minute_of_day", 0},
                {"timezone_name_snapshot", ""}, {"timezone_offset_snapshot_minutes", 0}};
    }

    HttpAnswer createSchedule(const Json &body, const SeededAccount *who = nullptr)
    {
        return server.post(studentPath(student.userId, "schedules"), body, (who ? *who : teacher).accessToken);
    }

    // The whole body of a heartbeat's answer. Tests compare it with ==, so a missing, extra or
    // differing field fails them. The defaults fit the "default" source, where no teacher and no
    // schedule is behind the verdict.
    static Json verdict(bool enabled, const std::string &source, qint64 teacherId = 0, const std::string &name = "",
                        qint64 scheduleId = 0, const std::string &label = "")
    {
        return {{"effective_enabled", enabled},       {"effective_source", source},
                {"controller_teacher_user_id", teacherId}, {"controller_teacher_name", name},
                {"active_schedule_id", scheduleId},   {"active_schedule_label", label}};
    }

    // Must stay the first member: the initializers below call it, and members are built in the
    // order they are declared. The courses likewise need the teachers above them.
    TestServer server;
    SeededAccount teacher = server.seedAccount("tina", Role::Teacher);
    SeededAccount otherTeacher = server.seedAccount("otto", Role::Teacher);
    SeededAccount student = server.seedAccount("sam", Role::Student);
    SeededAccount otherStudent = server.seedAccount("sue", Role::Student);
    qint64 course = server.seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra")});
    qint64 otherCourse = server.seedCourse(otherTeacher.userId, {.subject = QStringLiteral("Physics")});
    QString deviceToken;
};

TEST_F(StudyModeEndpoints, EveryEndpointAdmitsOnlyItsRoleAndOwnStudents)
{
    // Both teachers need a PIN before either can create the schedules below.
    ASSERT_EQ(setPin(teacher, "2468").status, 200);
    ASSERT_EQ(setPin(otherTeacher, "2468").status, 200);
    const qint64 schedule = createSchedule(weekly(kFriday, 60, 120)).json.at("schedule_id").get<qint64>();
    const qint64 otherSchedule =
        server.post(studentPath(otherStudent.userId, "schedules"), weekly(kFriday, 60, 120), otherTeacher.accessToken)
            .json.at("schedule_id")
            .get<qint64>();
    const SeededAccount admin = server.seedAccount("root", Role::Admin);
    const SeededAccount pending = server.seedAccount("pat", Role::TeacherPending);
    const SeededAccount rejected = server.seedAccount("rex", Role::TeacherRejected);

    // One row for each endpoint, with the calls the loop below makes of it. `forStudents` picks
    // both the caller who must succeed and the roles that must be refused.
    struct Endpoint {
        bool get;
        std::string ownPath;     // a path about the caller's own student
        std::string foreignPath; // the same about another teacher's student, or "" when none
        Json body;
        bool forStudents;
        int ownStatus = 200; // the caller's own call
    };
    const Json pinOnly = {{"control_pin", "2468"}};
    // The clock alone is enough for a heartbeat to be answered with 200; the device's name,
    // platform and zone may be left out.
    const Json deviceClock = {{"local_weekday", kFriday}, {"local_minute_of_day", 480}};
    const std::string deleteOwn = studentPath(student.userId, "schedules/" + std::to_string(schedule) + "/delete");
    // The rows share one server, so their order matters. The control-pin row sets 2468 again,
    // which keeps the later rows' PIN right. The PIN check reports minute 0, outside the
    // 01:00-02:00 schedule made above, so study mode is off. The delete of tina's own schedule can
    // succeed just once.
    const std::vector<Endpoint> endpoints = {
        {false, "/api/student/device/heartbeat", "", deviceClock, true},
        // Study mode is not on: the check is answered, with 409.
        {false, "/api/student/study-mode/verify-control-pin", "",
         {{"control_pin", "0"}, {"local_weekday", kFriday}, {"local_minute_of_day", 0}}, true, 409},
        {false, "/api/teacher/control-pin", "", pinOnly, false},
        {true, "/api/teacher/student-devices", "", Json::object(), false},
        {false, studentPath(student.userId, "override"), studentPath(otherStudent.userId, "override"),
         {{"enabled", false}, {"control_pin", "2468"}}, false},
        {true, studentPath(student.userId, "schedules"), studentPath(otherStudent.userId, "schedules"),
         Json::object(), false},
        {false, studentPath(student.userId, "schedules"), studentPath(otherStudent.userId, "schedules"),
         weekly(kSaturday, 60, 120), false},
        // Another teacher's schedule of another student, and of one's own student.
        {false, deleteOwn,
         studentPath(otherStudent.userId, "schedules/" + std::to_string(otherSchedule) + "/delete"), pinOnly, false},
        {false, studentPath(student.userId, "schedules/" + std::to_string(otherSchedule) + "/delete"), "", pinOnly,
         false, 404},
    };
    const auto call = [&](const Endpoint &endpoint, const std::string &path, const QString &token) {
        return endpoint.get ? server.get(path, token) : server.post(path, endpoint.body, token);
    };
    for (const Endpoint &endpoint : endpoints) {
        SCOPED_TRACE(endpoint.ownPath);
        // A missing and an unknown token are both 401, whatever the endpoint; a known account of
        // the wrong role gets 403 below.
        EXPECT_EQ(call(endpoint, endpoint.ownPath, QString()).status, 401);
        EXPECT_EQ(call(endpoint, endpoint.ownPath, QStringLiteral("not-a-token")).status, 401);
        const std::vector<const SeededAccount *> refused =
            endpoint.forStudents ? std::vector<const SeededAccount *>{&teacher, &admin, &pending}
                                 : std::vector<const SeededAccount *>{&student, &admin, &pending, &rejected};
        for (const SeededAccount *who : refused) {
            EXPECT_EQ(call(endpoint, endpoint.ownPath, who->accessToken).status, 403) << who->username.toStdString();
        }
        if (!endpoint.foreignPath.empty()) {
            // Another teacher's student is answered as if not there, 404 and not 403, though the
            // role is right.
            EXPECT_EQ(call(endpoint, endpoint.foreignPath, teacher.accessToken).status, 404);
        }
        const QString owner = endpoint.forStudents ? deviceToken : teacher.accessToken;
        // The permitted call comes last: it may change what is stored, as the delete does, and the
        // refusals above must have been met while the target still existed.
        EXPECT_EQ(call(endpoint, endpoint.ownPath, owner).status, endpoint.ownStatus);
    }
    // The device list holds only the teacher's own students.
    const HttpAnswer devices = server.get("/api/teacher/student-devices", teacher.accessToken);
    // The server knows two students, so a single entry shows that sue was left out.
    ASSERT_EQ(devices.json.size(), 1u);
    EXPECT_EQ(devices.json[0].at("student_user_id"), student.userId);
}

TEST_F(StudyModeEndpoints, OverridesNeedTheTeachersPinWhichIsStoredHashed)
{
    // No PIN has been set yet, which is a conflict (409) and not a wrong PIN (403).
    HttpAnswer answer = setOverride(true);
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.json.at("message"), "Set a control PIN in Settings first.");
    // A PIN of blanks alone counts as empty. Blanks around a real one are dropped before it is
    // stored, which is why plain "2468" is accepted further down.
    EXPECT_EQ(setPin(teacher, "  ").status, 400);
    ASSERT_EQ(setPin(teacher, " 2468 ").status, 200);

    answer = setOverride(true, "1357");
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.json.at("message"), "Invalid control PIN.");
    // Creating a schedule checks the PIN as an override does. The rest of this body is valid, so
    // the 403 can come only from the PIN.
    Json wrongPin = weekly(kFriday, 0, 60);
    wrongPin["control_pin"] = "1357";
    EXPECT_EQ(createSchedule(wrongPin).status, 403);
    EXPECT_EQ(setOverride(true, "2468").status, 200);

    // Reads the stored row directly. Only tina has set a PIN, and that call was asserted, so the
    // first row exists and is hers.
    const QString hash = server.database().transact([](server::ServerDatabase &db) {
        return db.table<server::TeacherControlPins>().selectFirst()->pinHash;
    });
    EXPECT_TRUE(hash.startsWith(QStringLiteral("pbkdf2_sha256$"))) << hash.toStdString();
    QFile file(server.databaseFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("2468"));
}

TEST_F(StudyModeEndpoints, HeartbeatAnswersDefaultThenTheOverrideAndRecordsTheDevice)
{
    ASSERT_EQ(setPin(teacher, "2468").status, 200);
    // Minute 960 is 16:00, which is what 08:00 UTC is in the device's zone.
    EXPECT_EQ(heartbeat(kFriday, 960).json, verdict(false, "default"));

    ASSERT_EQ(setOverride(true).status, 200);
    // Sets the second heartbeat apart from the first, so that last_seen_at below can only come
    // from the later one, at kStartTime + 30.
    server.advanceClock(30);
    EXPECT_EQ(heartbeat(kFriday, 960, true).json, verdict(true, "override", teacher.userId, "tina"));

    const HttpAnswer devices = server.get("/api/teacher/student-devices", teacher.accessToken);
    ASSERT_EQ(devices.status, 200);
    ASSERT_EQ(devices.json.size(), 1u);
    const Json &entry = devices.json[0];
    EXPECT_EQ(entry.at("student_username"), "sam");
    EXPECT_EQ(entry.at("has_teacher_control_pin"), true);
    EXPECT_EQ(entry.at("teacher_manual_override"), true);
    // The sign-in and both heartbeats named the same device key, so they update one entry instead
    // of adding more.
    ASSERT_EQ(entry.at("devices").size(), 1u);
    const Json &device = entry.at("devices")[0];
    EXPECT_EQ(device.at("device_key"), "laptop-1");
    EXPECT_EQ(device.at("device_name"), "Sam's laptop");
    EXPECT_EQ(device.at("timezone_offset_minutes"), 480);
    EXPECT_EQ(device.at("online"), true);
    EXPECT_EQ(device.at("last_seen_at"), isoAt(TestServer::kStartTime + 30));
    // This is what the device itself reported in its last heartbeat; the effective fields below
    // are the server's own verdict. The two may differ until the device follows the verdict.
    EXPECT_EQ(device.at("current_study_mode_enabled"), true);
    EXPECT_EQ(device.at("effective_study_mode_enabled"), true);
    EXPECT_EQ(device.at("effective_source"), "override");
    EXPECT_EQ(device.at("controller_teacher_name"), "tina");

    // Three minutes without a call: offline. The other teacher sees no override.
    server.advanceClock(180);
    EXPECT_EQ(server.get("/api/teacher/student-devices", teacher.accessToken).json[0]["devices"][0]["online"], false);
    ASSERT_EQ(setPin(otherTeacher, "1111").status, 200);
    // Sam now has two teachers, so an override has to be kept per teacher: otto's list shows null
    // for sam although tina's override is in force.
    server.seedEnrollment(otherCourse, student.userId);
    const HttpAnswer otherView = server.get("/api/teacher/student-devices", otherTeacher.accessToken);
    ASSERT_EQ(otherView.json.size(), 2u);
    EXPECT_EQ(otherView.json[0].at("student_username"), "sam");
    EXPECT_TRUE(otherView.json[0].at("teacher_manual_override").is_null());

    // The newest override of any of the student's teachers wins.
    ASSERT_EQ(setOverride(false, "1111", &otherTeacher).status, 200);
    // Both overrides are still there, and otto's is the later. Off by override is not the same as
    // off by default: the source and the controlling teacher are still named.
    EXPECT_EQ(heartbeat(kFriday, 960).json, verdict(false, "override", otherTeacher.userId, "otto"));
}

TEST_F(StudyModeEndpoints, PinCheckRefusesWrongPinsAcceptsTheRightOneAndEndsWithTheOverride)
{
    ASSERT_EQ(setPin(teacher, "2468").status, 200);
    EXPECT_EQ(checkPin("2468").status, 409); // study mode is not on
    ASSERT_EQ(setOverride(true).status, 200);
    const HttpAnswer wrong = checkPin("1357");
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.json.at("message"), "Invalid control PIN.");
    EXPECT_EQ(checkPin(" 2468 ").status, 200);
    // An override that says off leaves nothing to unlock, so even the right PIN then gets 409, as
    // before study mode was on.
    ASSERT_EQ(setOverride(false).status, 200);
    EXPECT_EQ(checkPin("2468").status, 409);
}

TEST_F(StudyModeEndpoints, TheSixthWrongPinWithinTenMinutesIsRefusedForTenMinutes)
{
    ASSERT_EQ(setPin(teacher, "2468").status, 200);
    ASSERT_EQ(setOverride(true).status, 200);
    // Wrong PINs at 0, 60, 120 and 180 seconds: four, one short of the five that lock. The right
    // PIN at 240 wipes them; otherwise the next loop would be locked out after its first try.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(checkPin("0000").status, 403);
        server.advanceClock(60);
    }
    // A right PIN starts the count again.
    EXPECT_EQ(checkPin("2468").status, 200);
    // Wrong PINs at 240, 270, 300, 330 and 360 seconds. All five are still checked and get 403;
    // the clock then stands at 390.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(checkPin("0000").status, 403) << i;
        server.advanceClock(30);
    }
    // The sixth try is refused even though its PIN is right: during a lockout the PIN no longer
    // matters.
    const HttpAnswer refused = checkPin("2468");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.json.at("message"), "Too many wrong PINs. Try again in ten minutes.");
    // The lockout runs from the fifth wrong PIN, at 360, to 960. This moves the clock from 390 to
    // 959, its last second. The tries refused meanwhile don't lengthen it, or the one at 960 would
    // fail.
    server.advanceClock(10 * 60 - 30 - 1); // the fifth wrong PIN was 30 s ago
    EXPECT_EQ(checkPin("2468").status, 429);
    server.advanceClock(1);
    EXPECT_EQ(checkPin("2468").status, 200);

    // Wrong PINs spread wider than ten minutes never lock.
    for (int i = 0; i < 8; ++i) {
        // At 150 seconds apart, a try finds at most four earlier ones no older than ten minutes
        // (150, 300, 450 and 600 seconds old), too few to lock. The whole test takes 36 minutes of
        // server time, so the tokens last without passTime().
        EXPECT_EQ(checkPin("0000").status, 403) << i;
        server.advanceClock(150);
    }
}

TEST_F(StudyModeEndpoints, ParallelWrongPinsAreEachCountedBeforeAnyIsChecked)
{
    ASSERT_EQ(setPin(teacher, "2468").status, 200);
    ASSERT_EQ(setOverride(true).status, 200);
    // Sized before the threads start, so each one writes an element of its own and nothing is
    // reallocated. The results are read only after all have been joined.
    std::vector<int> statuses(16);
    std::vector<std::thread> guessers;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        // `i` is captured by value; by reference, a thread would see the loop's later values.
        guessers.emplace_back([&, i] { statuses[i] = checkPin("1357").status; });
    }
    for (std::thread &guesser : guessers) {
        guesser.join();
    }
    // Five guesses reach the hash; every other one meets the lockout.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 403), 5);
    // The 16 guesses less the five that were checked. Were a guess counted only after its hash was
    // compared, guesses running side by side could all pass the limit first.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 11);
    const HttpAnswer locked = checkPin("2468");
    EXPECT_EQ(locked.status, 429);
    // The clock hasn't moved since the guesses, so the full ten minutes are still to run.
    EXPECT_EQ(locked.retryAfter, std::to_string(10 * 60));
}

TEST_F(StudyModeEndpoints, AWeeklyScheduleDecidesByTheDevicesReportedClock)
{
    ASSERT_EQ(setPin(teacher, "2468").status, 200);
    // The server's clock stays at Friday 16:00 in this zone, outside the 08:00-10:00 window. The
    // verdicts below can therefore only follow the weekday and minute that the device reports.
    const HttpAnswer created = createSchedule(weekly(kFriday, 8 * 60, 10 * 60));
    ASSERT_EQ(created.status, 200) << created.body;
    const qint64 id = created.json.at("schedule_id").get<qint64>();
    const std::string label = "Weekly Friday 08:00-10:00 (Asia/Shanghai): ON";
    EXPECT_EQ(created.json.at("display_label"), label);

    // The start belongs to the window and the end does not: minutes 480 and 599 are inside, 600 is
    // outside.
    EXPECT_EQ(heartbeat(kFriday, 8 * 60).json, verdict(true, "schedule", teacher.userId, "tina", id, label));
    EXPECT_EQ(heartbeat(kFriday, 10 * 60 - 1).json["effective_source"], "schedule");
    EXPECT_EQ(heartbeat(kFriday, 10 * 60).json, verdict(false, "default"));
    EXPECT_EQ(heartbeat(kSaturday, 9 * 60).json, verdict(false, "default"));
    // A schedule that turns study mode on makes the PIN check work as an override does, with the
    // PIN of the teacher who made the schedule.
    EXPECT_EQ(checkPin("2468", kFriday, 9 * 60).status, 200);

    // Past midnight, and the newest schedule in force wins: an OFF one here.
    server.advanceClock(1);
    // Friday 22:00 to 06:00 ends on Saturday: Saturday 05:00 still belongs to Friday's window, and
    // 06:00 is past its end.
    const qint64 night = createSchedule(weekly(kFriday, 22 * 60, 6 * 60)).json.at("schedule_id").get<qint64>();
    EXPECT_EQ(heartbeat(kSaturday, 5 * 60).json["active_schedule_id"], night);
    EXPECT_EQ(heartbeat(kSaturday, 6 * 60).json["effective_source"], "default");
    server.advanceClock(1);
    // At 09:10 this schedule and the first one both hold, and the newer one decides. By 09:40 it
    // is over, and the first one, which runs to 10:00, decides again.
    const HttpAnswer off = createSchedule(weekly(kFriday, 9 * 60, 9 * 60 + 30, false));
    EXPECT_EQ(heartbeat(kFriday, 9 * 60 + 10).json,
              verdict(false, "schedule", teacher.userId, "tina", off.json.at("schedule_id").get<qint64>(),
                      "Weekly Friday 09:00-09:30 (Asia/Shanghai): OFF"));
    EXPECT_EQ(heartbeat(kFriday, 9 * 60 + 40).json["active_schedule_id"], id);

    const HttpAnswer list = server.get(studentPath(student.userId, "schedules"), teacher.accessToken);
    ASSERT_EQ(list.json.size(), 3u);
    // The list runs from newest to oldest, so the first schedule comes last. Its updated_at is the
    // start time because it was made before the clock moved.
    EXPECT_EQ(list.json[2].at("schedule_id"), id);
    EXPECT_EQ(list.json[2].at("mode"), "weekly");
    EXPECT_EQ(list.json[2].at("updated_at"), isoAt(TestServer::kStartTime));

    const std::string deletePath = studentPath(student.userId, "schedules/" + std::to_string(id) + "/delete");
    // The refused delete must leave the schedule in place; the 200 on the next line shows that it
    // did.
    EXPECT_EQ(server.post(deletePath, {{"control_pin", "1357"}}, teacher.accessToken).status, 403);
    EXPECT_EQ(server.post(deletePath, {{"control_pin", "2468"}}, teacher.accessToken).status, 200);
    // Friday 08:00 lies in neither of the two schedules that are left, so nothing decides any
    // more.
    EXPECT_EQ(heartbeat(kFriday, 8 * 60).json, verdict(false, "default"));
    EXPECT_EQ(server.post(deletePath, {{"control_pin", "2468"}}, teacher.accessToken).status, 404);
}

TEST_F(StudyModeEndpoints, AOneTimeScheduleHoldsFromItsStartToItsEnd)
{
    ASSERT_EQ(setPin(teacher, "2468").status, 200);
    // The window is 09:00 to 09:30 UTC.
    const qint64 start = server.now() + 3600;
    const HttpAnswer created = createSchedule(oneTime(start, start + 1800));
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.json.at("display_label"), "One-time 2027-01-15 09:00 to 2027-01-15 09:30 (UTC+00:00): ON");
    EXPECT_EQ(created.json.at("status"), "scheduled");
    // The device reports midnight throughout, so the changes below come from the server's clock
    // alone: a one-time schedule is a pair of instants, whatever the device says.
    EXPECT_EQ(heartbeat(kFriday, 0).json["effective_source"], "default");
    passTime(3600);
    // Exactly at the start, the schedule holds; exactly at its end, 1800 seconds later, it no
    // longer does.
    EXPECT_EQ(heartbeat(kFriday, 0).json["effective_source"], "schedule");
    passTime(1800);
    EXPECT_EQ(heartbeat(kFriday, 0).json["effective_source"], "default");
}

TEST_F(StudyModeEndpoints, AScheduleBoundaryEndsTheOverride)
{
    ASSERT_EQ(setPin(teacher, "2468").status, 200);
    // Friday 08:00 UTC is 16:00 in the schedule's zone; it starts at 17:00.
    ASSERT_EQ(createSchedule(weekly(kFriday, 17 * 60, 18 * 60, false)).status, 200);
    // The override says on and the schedule says off, so it shows which of them decides.
    ASSERT_EQ(setOverride(true).status, 200);
    // One second short of 17:00 in the schedule's zone the override still decides. The device's
    // clock is passed to match the server's at each step.
    passTime(3599);
    EXPECT_EQ(heartbeat(kFriday, 16 * 60 + 59).json["effective_source"], "override");
    passTime(1);
    EXPECT_EQ(heartbeat(kFriday, 17 * 60).json["effective_source"], "schedule");
    // The teacher's view shows null, no override at all, and not one that the schedule merely
    // hides.
    EXPECT_TRUE(server.get("/api/teacher/student-devices", teacher.accessToken)
                    .json[0]
                    .at("teacher_manual_override")
                    .is_null());
    // Cleared for good: the schedule's end does not bring the override back.
    passTime(3600);
    EXPECT_EQ(heartbeat(kFriday, 18 * 60).json, verdict(false, "default"));
}

TEST_F(StudyModeEndpoints, BadSchedulesAreRefusedAndStoreNothing)
{
    ASSERT_EQ(setPin(teacher, "2468").status, 200);
    const qint64 now = server.now();
    // `body` is a copy, so a case changes nothing outside itself. update() replaces the named
    // fields and keeps the others.
    const auto with = [](Json body, const Json &changes) {
        body.update(changes);
        return body;
    };
    // The bodies break one rule at a time: unknown mode, weekday outside 1-7, minute outside
    // 0-1439, equal start and end, an offset beyond any zone, a flag that isn't a boolean, an end
    // not after its start, a time without a zone, an unreadable one, an empty one. The PIN is
    // right in all of them, so 400 can't be mistaken for a refused PIN.
    const std::vector<Json> bad = {
        with(weekly(kFriday, 60, 120), {{"mode", "daily"}}),
        with(weekly(kFriday, 60, 120), {{"local_weekday", 0}}),
        with(weekly(kFriday, 60, 120), {{"local_weekday", 8}}),
        with(weekly(kFriday, 60, 120), {{"local_start_minute_of_day", 1440}}),
        with(weekly(kFriday, 60, 120), {{"local_end_minute_of_day", -1}}),
        weekly(kFriday, 60, 60),
        with(weekly(kFriday, 60, 120), {{"timezone_offset_snapshot_minutes", 5000}}),
        with(weekly(kFriday, 60, 120), {{"enabled", "yes"}}),
        oneTime(now + 60, now + 60),
        oneTime(now + 60, now),
        with(oneTime(now, now + 60), {{"start_at_utc", "2027-01-15T08:00:00"}}),
        with(oneTime(now, now + 60), {{"end_at_utc", "soon"}}),
        with(oneTime(now, now + 60), {{"start_at_utc", ""}}),
    };
    for (const Json &body : bad) {
        EXPECT_EQ(createSchedule(body).status, 400) << body.dump();
    }
    EXPECT_EQ(server.get(studentPath(student.userId, "schedules"), teacher.accessToken).json, Json::array());
    // An offset in the time is read as the instant it names.
    const HttpAnswer shifted = createSchedule(
        with(oneTime(now, now + 60), {{"start_at_utc", "2027-01-15T16:00:00+08:00"}}));
    ASSERT_EQ(shifted.status, 200) << shifted.body;
    // 16:00 at +08:00 is 08:00 UTC, the server's present time. The answer gives it back in UTC,
    // whatever offset it was sent with.
    EXPECT_EQ(shifted.json.at("start_at_utc"), isoAt(now));
}

// Checks the clock arithmetic directly, without a server or a device. Offsets are minutes east of
// UTC, and a clock is a weekday from 1 to 7 with a minute of the day.
TEST(StudyModeClock, WeeklyTimesFollowTheZoneAndRunPastMidnight)
{
    using server::LocalClock;
    // Friday 2027-01-15 08:00 UTC.
    const qint64 friday8 = TestServer::kStartTime;
    const LocalClock utc = server::localClockAt(friday8, 0);
    EXPECT_EQ(std::pair(utc.weekday, utc.minuteOfDay), std::pair(5, 480));
    // 480 + 1200 = 1680 minutes, which is 240 past midnight on the next day, Saturday.
    const LocalClock east = server::localClockAt(friday8, 20 * 60); // past midnight there
    EXPECT_EQ(std::pair(east.weekday, east.minuteOfDay), std::pair(6, 240));
    // 480 - 540 = -60 minutes, so the clock falls back to Thursday 23:00.
    const LocalClock west = server::localClockAt(friday8, -9 * 60);
    EXPECT_EQ(std::pair(west.weekday, west.minuteOfDay), std::pair(4, 23 * 60));

    // The next instant lies strictly after the given one: asked at exactly Friday 08:00, it is a
    // week away, while one minute later in the day is just 60 seconds off.
    EXPECT_EQ(server::nextWeeklyInstant(friday8, 0, {5, 480}), friday8 + 7 * 86400);
    EXPECT_EQ(server::nextWeeklyInstant(friday8, 0, {5, 481}), friday8 + 60);
    // It is Friday 16:00 there, so Monday 00:00 is eight hours to midnight and then two whole days
    // away.
    EXPECT_EQ(server::nextWeeklyInstant(friday8, 480, {1, 0}), friday8 + (2 * 86400 + 8 * 3600));
    EXPECT_EQ(server::nextWeeklyInstant(friday8, -300, {5, 180}), friday8 + 7 * 86400); // 03:00 there now
    EXPECT_EQ(server::nextWeeklyInstant(friday8, -300, {5, 240}), friday8 + 3600);

    // A window belongs to the weekday it starts on. Sunday's runs into Monday, so 7 must wrap to
    // 1; early Sunday, at 05:00, would belong to Saturday's window and doesn't count.
    EXPECT_TRUE(server::weeklyWindowHolds(7, 22 * 60, 6 * 60, {7, 23 * 60}));
    EXPECT_TRUE(server::weeklyWindowHolds(7, 22 * 60, 6 * 60, {1, 5 * 60}));
    EXPECT_FALSE(server::weeklyWindowHolds(7, 22 * 60, 6 * 60, {1, 6 * 60}));
    EXPECT_FALSE(server::weeklyWindowHolds(7, 22 * 60, 6 * 60, {7, 5 * 60}));
}

} // namespace
} // namespace corvida
