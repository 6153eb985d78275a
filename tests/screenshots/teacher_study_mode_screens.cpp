// The teacher's study-mode pages: students with devices (one online, one
// offline), a student without devices, no students at all, the PIN
// dialog, a student's schedules (and none), and the pickers of an add.

#include "common/async.h"
#include "server/server.h"
#include "services/client/marketplace_api_service.h"
#include "state/app_services.h"
#include "support/page_harness.h"
#include "support/screenshots.h"
#include "support/test_env.h"
#include "ui/pages/teacher_study_mode_page.h"
#include "ui/pages/teacher_study_mode_schedules_page.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/date_time_pickers.h"

namespace corvida {
namespace {

// The accounts that seeding hands back to a caller. When the world is seeded without students, kai
// stays default-constructed, so its userId and password must not be used then. Lin's account is
// not part of the result.
struct StudyModeWorld {
    test::SeededAccount teacher;
    test::SeededAccount kai;
};

// A teacher with a control PIN and two students of her course: Kai on a
// laptop (online) and an old tablet (offline), with study mode on by her
// override and one weekly schedule; Lin with no device.
StudyModeWorld seedWorld(test::PageHarness &harness, bool students)
{
    test::TestServer &server = harness.server();
    StudyModeWorld world;
    world.teacher = server.seedAccount(QStringLiteral("ms.lee"), server::Role::Teacher);
    if (!students) {
        // The empty variant ends here: the teacher exists, but no course, enrollment, device, PIN
        // or schedule has been created for her.
        return world;
    }
    world.kai = server.seedAccount(QStringLiteral("kai.ng"), server::Role::Student);
    const test::SeededAccount lin = server.seedAccount(QStringLiteral("lin.wu"), server::Role::Student);
    const qint64 course = server.seedCourse(world.teacher.userId, {.subject = QStringLiteral("Algebra")});
    server.seedEnrollment(course, world.kai.userId);
    server.seedEnrollment(course, lin.userId);
    // Registers a device by signing Kai in over the real login endpoint with that device's key,
    // name and time zone. The two calls differ in key, so they stand for two devices of the same
    // account.
    const auto device = [&](const char *key, const char *name, const char *zone, int offset) {
        server.post("/api/auth/login", {{"username", "kai.ng"},
                                        {"password", toStd(world.kai.password)},
                                        {"device_key", key},
                                        {"device_name", name},
                                        {"platform", "linux"},
                                        {"timezone_name", zone},
                                        {"timezone_offset_minutes", offset},
                                        {"app_version", ""}});
    };
    // The offset counts minutes east of UTC, as the laptop's 480 for Asia/Shanghai shows, so -210
    // is 3 h 30 min west. The empty zone name leaves the page with nothing but the offset for this
    // device.
    device("tablet", "Kai's old tablet", "", -210);
    // The clock moves between the two logins, so the tablet's last sign-in is older than the
    // laptop's. With the two logins swapped, the laptop would be the stale device instead.
    server.advanceClock(10 * 60);
    device("laptop", "Kai's laptop", "Asia/Shanghai", 480);
    // The PIN has to be set before the override and the schedules, because those requests carry
    // the same "2468" as their control_pin.
    server.post("/api/teacher/control-pin", Json{{"control_pin", "2468"}}, world.teacher.accessToken);
    const std::string base = "/api/teacher/students/" + std::to_string(world.kai.userId) + "/study-mode/";
    server.post(base + "override", Json{{"enabled", true}, {"control_pin", "2468"}}, world.teacher.accessToken);
    // A weekly schedule is described by local fields, so both UTC instants stay empty. Minutes
    // count from local midnight: 19 * 60 = 1140 is 19:00 and 21 * 60 = 1260 is 21:00.
    server.post(base + "schedules",
                Json{{"mode", "weekly"}, {"enabled", true}, {"control_pin", "2468"}, {"start_at_utc", ""},
                     {"end_at_utc", ""}, {"local_weekday", 1}, {"local_start_minute_of_day", 19 * 60},
                     {"local_end_minute_of_day", 21 * 60}, {"timezone_name_snapshot", "Asia/Shanghai"},
                     {"timezone_offset_snapshot_minutes", 480}},
                world.teacher.accessToken);
    // A one-time schedule is the reverse: UTC instants are filled in and the local weekday and
    // minutes are zero. With the 480-minute offset, 01:00Z to 04:00Z is 09:00 to 12:00 in
    // Shanghai. It is created disabled, so the list shows an enabled entry beside a disabled one.
    server.post(base + "schedules",
                Json{{"mode", "one_time"}, {"enabled", false}, {"control_pin", "2468"},
                     {"start_at_utc", "2027-01-16T01:00:00.000Z"}, {"end_at_utc", "2027-01-16T04:00:00.000Z"},
                     {"local_weekday", 0}, {"local_start_minute_of_day", 0}, {"local_end_minute_of_day", 0},
                     {"timezone_name_snapshot", "Asia/Shanghai"}, {"timezone_offset_snapshot_minutes", 480}},
                world.teacher.accessToken);
    return world;
}

// Builds a new service object per call, over the secure storage that the harness's own services
// use. The two pages of a schedules scene therefore hold separate services but share that storage.
std::shared_ptr<MarketplaceApiService> teacherApi(test::PageHarness &harness)
{
    return std::make_shared<MarketplaceApiService>(harness.services()->secureStorage);
}

// Seeds first, because the sign-in needs the ms.lee account to exist, then pushes the page and
// returns it once it has loaded. Callers that read students() rely on that wait: front() and
// back() on a list that is still empty are undefined, so they also have to pass true for students.
TeacherStudyModePage *openStudyMode(test::PageHarness &harness, bool students)
{
    seedWorld(harness, students);
    harness.signIn(QStringLiteral("ms.lee"));
    auto *page = new TeacherStudyModePage(harness.context(), teacherApi(harness));
    harness.navigator().push(page);
    test::waitUntil([&] { return !page->loading(); });
    test::PageHarness::settle();
    return page;
}

// Goes through the students page to get a real device summary, then pushes the schedules page on
// top of it. The flag picks the student, not the seeding: both variants seed the same world, and
// false shows a student for whom no schedule was posted.
TeacherStudyModeSchedulesPage *openSchedules(test::PageHarness &harness, bool schedules)
{
    TeacherStudyModePage *students = openStudyMode(harness, true);
    // Relies on the order of the page's list: Kai, who has the schedules, comes first and Lin
    // comes last. The summary is copied, so it can be replaced below without touching the page's
    // list.
    TeacherStudentDeviceSummary student = students->students().front();
    if (!schedules) {
        student = students->students().back();
    }
    auto *page = new TeacherStudyModeSchedulesPage(teacherApi(harness), student);
    harness.navigator().push(page);
    test::waitUntil([&] { return !page->loading(); });
    test::PageHarness::settle();
    return page;
}

CORVIDA_SCREENSHOT(teacherStudyMode, {
    .name = QStringLiteral("teacher-study-mode"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        openStudyMode(harness, true);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(teacherStudyModeEmpty, {
    .name = QStringLiteral("teacher-study-mode-empty"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        openStudyMode(harness, false);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(teacherStudyModePin, {
    .name = QStringLiteral("teacher-study-mode-pin-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        TeacherStudyModePage *page = openStudyMode(harness, true);
        // Seeding left the override on, so false asks to turn it off. The task has to run
        // detached, because it cannot finish until the PIN dialog is answered and this function
        // still has to type into that dialog.
        runDetached(page->setManualOverride(false, page->students().front()), QStringLiteral("Screenshot PIN"));
        harness.waitForDialog();
        // The PIN is typed but not confirmed, which keeps the dialog open for the picture and
        // leaves the override as seeded.
        harness.typeInDialog(QStringLiteral("2468"));
        test::PageHarness::settle();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(teacherStudySchedules, {
    .name = QStringLiteral("teacher-study-schedules"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        openSchedules(harness, true);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(teacherStudySchedulesEmpty, {
    .name = QStringLiteral("teacher-study-schedules-empty"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        openSchedules(harness, false);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(teacherStudyDatePicker, {
    .name = QStringLiteral("teacher-study-date-picker"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        TeacherStudyModeSchedulesPage *page = openSchedules(harness, true);
        // The date picker is the first dialog of this flow, so waiting for a dialog is enough to
        // reach it. It is left unanswered and the detached task stays suspended behind it.
        runDetached(page->createOneTimeSchedule(true), QStringLiteral("Screenshot date picker"));
        harness.waitForDialog();
        test::PageHarness::settle();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(teacherStudyTimePicker, {
    .name = QStringLiteral("teacher-study-time-picker"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        TeacherStudyModeSchedulesPage *page = openSchedules(harness, true);
        // The weekly flow opens with a time picker, so its first dialog is the one wanted here.
        runDetached(page->createWeeklySchedule(true), QStringLiteral("Screenshot time picker"));
        harness.waitForDialog();
        test::PageHarness::settle();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(teacherStudyWeekday, {
    .name = QStringLiteral("teacher-study-weekday-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        TeacherStudyModeSchedulesPage *page = openSchedules(harness, true);
        runDetached(page->createWeeklySchedule(false), QStringLiteral("Screenshot weekday dialog"));
        // The weekday question is the third dialog of the weekly flow. The first two are confirmed
        // with the values they open with, and the wait at the top of the loop is needed because a
        // dialog appears only after the one before it has been answered.
        for (int step = 0; step < 2; ++step) {
            harness.waitForDialog();
            harness.answerDialog(QStringLiteral("dialog_confirm_button"));
            test::PageHarness::settle();
        }
        // This waits for the third dialog, which stays unanswered so that it is still open when
        // the scene ends.
        harness.waitForDialog();
        test::PageHarness::settle();
        return nullptr;
    },
});

} // namespace
} // namespace corvida
