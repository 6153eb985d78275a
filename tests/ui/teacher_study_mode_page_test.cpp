// The teacher's study-mode pages against the in-process server: the
// students' cards, overrides with the control PIN, the background reload on
// the page timers, schedules made from scripted pickers (the request bodies
// as recorded on their way out), and a student's client that follows the
// teacher's switch at its heartbeat.

#include "ui/pages/teacher_study_mode_page.h"

#include "app/corvida_app.h"
#include "common/async.h"
#include "services/client/study_mode_rules.h"
#include "services/device/device_identity_service.h"
#include "server/account_tables.h"
#include "server/server.h"
#include "server/server_database.h"
#include "services/client/marketplace_api_service.h"
#include "services/device/screen_lock_service.h"
#include "state/app_services.h"
#include "state/study_mode_controller.h"
#include "support/fake_study_mode_platform_bridge.h"
#include "support/first_party_test_support.h"
#include "support/page_harness.h"
#include "support/qt_printers.h"
#include "support/scripted_date_time_pickers.h"
#include "support/test_env.h"
#include "ui/pages/teacher_home_page.h"
#include "ui/pages/teacher_study_mode_schedules_page.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/snack_bar.h"
#include "ui/widgets/date_time_pickers.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/pull_scroll_area.h"

#include <QCalendarWidget>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace corvida {
namespace {

using namespace std::chrono_literals;
using test::PageHarness;

// The students' listing. Tests hold back, count and wait for requests on this path to control when
// the page gets its data.
constexpr const char *kDevicesPath = "/api/teacher/student-devices";

// Runs `task` without waiting; the flag turns true when it has ended.
QCoro::Task<void> flagWhenDone(QCoro::Task<void> task, std::shared_ptr<bool> done)
{
    // If the task ends with an exception it is rethrown here and the flag stays false, so a test
    // waiting for the flag times out instead of taking the flow for finished.
    co_await std::move(task);
    *done = true;
}

// The result has three states: the outer optional is empty while the picker is still open, the
// inner one is empty after a cancel, and otherwise it holds the date. The shared pointers are
// taken by value so that the pickers and the result live as long as the suspended coroutine.
QCoro::Task<void> pickInto(std::shared_ptr<DateTimePickers> pickers, QWidget *context, QDate initial, DateRange range,
                           std::shared_ptr<std::optional<std::optional<QDate>>> out)
{
    QCoro::Task<std::optional<QDate>> asking = pickers->pickDate(context, initial, range.first, range.last);
    *out = co_await std::move(asking);
}

// For flows that stop at a dialog the test itself must answer: waiting for such a flow in place
// would block the test. The flag is shared, since the flow may end after the caller has moved on.
std::shared_ptr<bool> startDetached(QCoro::Task<void> task)
{
    auto done = std::make_shared<bool>(false);
    runDetached(flagWhenDone(std::move(task), done), QStringLiteral("test flow"));
    return done;
}

// The fixture signs the teacher in and gives the pages under test an API client that records its
// requests. The helpers that post straight to the server bypass the recorder, so sent() shows just
// what the pages asked for through that client.
class TeacherStudyModeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::TestServer &server = harness.server();
        teacher = server.seedAccount(QStringLiteral("ms.lee"), server::Role::Teacher);
        student = server.seedAccount(QStringLiteral("kai.ng"), server::Role::Student);
        server.seedEnrollment(server.seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra")}),
                              student.userId);
        harness.signIn(QStringLiteral("ms.lee"));
        // Pages built with this client have their traffic recorded and, on request, held back,
        // which lets a test choose the order in which answers arrive.
        api = std::make_shared<MarketplaceApiService>(harness.services()->secureStorage,
                                                      MarketplaceApiService::Options{.clientFactory = recorder.factory()});
    }
    // The pages' last requests are answered while the recorder and the
    // pickers are still here.
    void TearDown() override { EXPECT_TRUE(harness.close()); }

    // A sign-in of the student from a device with that zone.
    void studentDevice(const std::string &key, const std::string &zone, int offset)
    {
        const test::HttpAnswer answer = harness.server().post("/api/auth/login", {{"username", "kai.ng"},
                                                                                  {"password", toStd(student.password)},
                                                                                  {"device_key", key},
                                                                                  {"device_name", key + " device"},
                                                                                  {"platform", "linux"},
                                                                                  {"timezone_name", zone},
                                                                                  {"timezone_offset_minutes", offset},
                                                                                  {"app_version", ""}});
        ASSERT_EQ(answer.status, 200) << answer.body;
    }
    // Has to come before setOverride, whose request carries 2468 as the control PIN.
    void setPin(const std::string &pin = "2468")
    {
        ASSERT_EQ(harness.server().post("/api/teacher/control-pin", Json{{"control_pin", pin}}, teacher.accessToken).status,
                  200);
    }
    // Changes the role in the database behind the server's back. The teacher stays signed in, but
    // the next listing is refused, which gives a failed load on a server that still runs.
    void setServerRole(const QString &role)
    {
        harness.server().database().transact([&](server::ServerDatabase &sdb) {
            auto users = sdb.table<server::ServerUsers>();
            users.update({.role = role}, users.col.id == teacher.userId);
        });
    }
    // Acts on the server without the page, as another client of the teacher would, so a card shows
    // the change only after a load.
    void setOverride(bool enabled)
    {
        const test::HttpAnswer answer =
            harness.server().post("/api/teacher/students/" + std::to_string(student.userId) + "/study-mode/override",
                                  Json{{"enabled", enabled}, {"control_pin", "2468"}}, teacher.accessToken);
        ASSERT_EQ(answer.status, 200) << answer.body;
    }

    TeacherStudyModePage *open()
    {
        // The clock is fixed and the pickers are scripted, so default dates and the recorded
        // request bodies do not depend on the day of the run.
        page = new TeacherStudyModePage(harness.context(), api, {.pickers = pickers, .now = [] { return kNow; }});
        harness.navigator().push(page);
        // reloadArmed() turns true when the first load has ended, so waiting for it as well rules
        // out a page that has merely not begun to load. The null check covers a page that has been
        // deleted.
        EXPECT_TRUE(test::waitUntil([&] { return page && !page->loading() && page->reloadArmed(); }));
        PageHarness::settle();
        return page;
    }
    void reload()
    {
        // Runs a load to its end and then lets pending events through, so that the cards can be
        // read straight afterwards.
        test::run(page->load());
        PageHarness::settle();
    }

    // Looked up anew on each call and null while there is no card, for instance while the page
    // shows a load error.
    QWidget *card()
    {
        return harness.find<QWidget>(QStringLiteral("student_card_%1").arg(student.userId));
    }
    QString cardText(const char *name)
    {
        QLabel *label = card() ? card()->findChild<QLabel *>(QLatin1String(name)) : nullptr;
        return label ? label->text() : QStringLiteral("<none>");
    }
    QString snack() { return harness.app().snackBars()->currentMessage(); }
    // The bodies of the requests sent to that path and method, in order.
    std::vector<Json> sent(const QString &path, const QByteArray &method = "POST")
    {
        // A request without a body, such as a listing, is kept as a null Json instead of being
        // parsed, so the size of the result still counts the requests.
        std::vector<Json> bodies;
        for (const test::RecordingApiHttpClient::Sent &item : recorder.requests()) {
            if (item.request.url.path() == path && item.request.method == method) {
                bodies.push_back(item.request.body.isEmpty() ? Json() : parseJson(item.request.body));
            }
        }
        return bodies;
    }
    QString overridePath() const
    {
        return QStringLiteral("/api/teacher/students/%1/study-mode/override").arg(student.userId);
    }
    // Schedules are both listed and created on this path. sent() picks POST by default, so the
    // page's reloads do not count as created schedules.
    QString schedulesPath() const
    {
        return QStringLiteral("/api/teacher/students/%1/study-mode/schedules").arg(student.userId);
    }
    // Counts listings as they are sent, also those not yet answered; recorder.answeredCount() is
    // the one to wait on when the answer matters.
    int listings() { return int(sent(QString::fromLatin1(kDevicesPath), "GET").size()); }
    // Answers the PIN dialog that is open (none: cancels it).
    void answerPin(const std::optional<QString> &pin)
    {
        // Nothing given means the cancel button; a given text, even a blank one, is typed and
        // confirmed. That is how tests tell a cancelled dialog from an empty answer.
        ASSERT_TRUE(harness.waitForDialog());
        if (!pin) {
            ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_cancel_button")));
        } else {
            ASSERT_TRUE(harness.typeInDialog(*pin));
            ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
        }
        PageHarness::settle();
    }

    // A Sunday at noon. The default days, the limits of the date picker and the preselected
    // weekday in the tests follow from it.
    static inline const QDateTime kNow{QDate(2025, 3, 9), QTime(12, 0)};

    // Declared before the harness and so destroyed after it: the pages the harness holds may still
    // have requests running through the recorder.
    test::RecordingApiHttpClient recorder;
    PageHarness harness;
    test::SeededAccount teacher;
    test::SeededAccount student;
    std::shared_ptr<MarketplaceApiService> api;
    std::shared_ptr<test::ScriptedDateTimePickers> pickers = std::make_shared<test::ScriptedDateTimePickers>();
    // The navigator deletes the page when it is popped; the QPointer then turns null, which a test
    // can check.
    QPointer<TeacherStudyModePage> page;
};

TEST_F(TeacherStudyModeTest, OpensFromTheTeacherHomeAndShowsTheServersViewOfEachStudent)
{
    ASSERT_TRUE(harness.click(QStringLiteral("student_study_mode_button")));
    auto *fromHome = qobject_cast<TeacherStudyModePage *>(harness.navigator().top());
    ASSERT_NE(fromHome, nullptr);
    harness.navigator().pop();

    // This device has no zone name, just an offset of 330 minutes, so the card has to work out 5
    // hours 30 minutes itself.
    studentDevice("desk", "", 330);
    open();
    EXPECT_EQ(cardText("student_username"), QStringLiteral("kai.ng"));
    // Without an override set so far the line is absent. Once one has been switched on and off
    // again it stays and reads off, as the end of the test shows.
    EXPECT_EQ(cardText("manual_override_line"), QStringLiteral("<none>"));
    EXPECT_EQ(cardText("control_pin_missing"), QStringLiteral("Remote control PIN is not configured."));
    EXPECT_EQ(cardText("device_name"), QStringLiteral("desk device"));
    EXPECT_EQ(cardText("device_details"), QStringLiteral("linux • UTC+05:30 • current=off • effective=off"));
    EXPECT_EQ(cardText("device_online"), QStringLiteral("Online"));
    EXPECT_FALSE(cardText("device_last_seen").isEmpty());

    setPin();
    setOverride(true);
    reload();
    EXPECT_EQ(cardText("manual_override_line"), QStringLiteral("Manual override: on"));
    EXPECT_EQ(cardText("control_pin_missing"), QStringLiteral("<none>"));
    // current is what the device last reported, effective is what the server wants of it. No
    // heartbeat has come since the switch, so the two differ.
    EXPECT_EQ(cardText("device_details"), QStringLiteral("linux • UTC+05:30 • current=off • effective=on"));
    setOverride(false);
    reload();
    EXPECT_EQ(cardText("manual_override_line"), QStringLiteral("Manual override: off"));
}

TEST_F(TeacherStudyModeTest, OverridesNeedAConfiguredPinAndATypedOne)
{
    open();
    EXPECT_EQ(cardText("no_devices"), QStringLiteral("No registered devices."));
    // No PIN configured: only the hint, no dialog, nothing sent.
    ASSERT_TRUE(harness.click(QStringLiteral("turn_on_button")));
    PageHarness::settle();
    EXPECT_EQ(snack(), QStringLiteral("Set remote study control PIN in Settings first."));
    EXPECT_EQ(harness.dialog(), nullptr);

    setPin();
    reload();
    // Cancelled, blank and blanks only: nothing is sent.
    for (const std::optional<QString> &typed :
         {std::optional<QString>(), std::optional<QString>(QString()), std::optional<QString>(QStringLiteral("   "))}) {
        ASSERT_TRUE(harness.click(QStringLiteral("turn_on_button")));
        // No value cancels the dialog, the other two confirm it. In all three cases the page stops
        // before it sends a request.
        answerPin(typed);
    }
    EXPECT_TRUE(sent(overridePath()).empty());

    // The server refuses a wrong PIN in its own words.
    ASSERT_TRUE(harness.click(QStringLiteral("turn_on_button")));
    answerPin(QStringLiteral("1111"));
    ASSERT_TRUE(test::waitUntil([&] { return snack() == QStringLiteral("Invalid control PIN."); }));

    ASSERT_TRUE(harness.click(QStringLiteral("turn_on_button")));
    answerPin(QStringLiteral(" 2468 "));
    ASSERT_TRUE(test::waitUntil([&] { return snack() == QStringLiteral("Study mode turned on."); }));
    // The card shows the new state only once the listing has been loaded again, so the success
    // message alone is too early a moment to read it.
    ASSERT_TRUE(test::waitUntil([&] { return !page->loading(); }));
    PageHarness::settle();
    EXPECT_EQ(cardText("manual_override_line"), QStringLiteral("Manual override: on"));
    const std::vector<Json> bodies = sent(overridePath());
    // The wrong PIN and the right one. The three unanswered or blank rounds left no request, and
    // the blanks around 2468 are gone from the body.
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies.back(), (Json{{"enabled", true}, {"control_pin", "2468"}}));

    ASSERT_TRUE(harness.click(QStringLiteral("turn_off_button")));
    answerPin(QStringLiteral("2468"));
    ASSERT_TRUE(test::waitUntil([&] { return snack() == QStringLiteral("Study mode turned off."); }));
    EXPECT_EQ(sent(overridePath()).back(), (Json{{"enabled", false}, {"control_pin", "2468"}}));
}

TEST_F(TeacherStudyModeTest, TheBackgroundReloadComesEvery30sCountedFromTheEndOfTheFirstLoad)
{
    recorder.holdBefore(QString::fromLatin1(kDevicesPath));
    // Built by hand because open() waits for the first load to end, and here that load is held
    // back.
    page = new TeacherStudyModePage(harness.context(), api, {.pickers = pickers});
    harness.navigator().push(page);
    ASSERT_TRUE(test::waitUntil([&] { return recorder.heldCount() == 1; }));
    // However long the first load takes, no reload is due yet.
    harness.timers().advance(45s);
    // 45 seconds are more than a whole interval. Had the timer started with the page, a reload
    // would already be due.
    EXPECT_FALSE(page->reloadArmed());
    EXPECT_TRUE(page->loading());
    recorder.release();
    ASSERT_TRUE(test::waitUntil([&] { return page->reloadArmed(); }));
    EXPECT_EQ(listings(), 1);

    harness.timers().advance(29s);
    PageHarness::settle();
    // One second short of the interval: 29 seconds after the first load, and still the one
    // listing.
    EXPECT_EQ(listings(), 1);
    // A background reload keeps the cards in place while it runs.
    harness.timers().advance(1s);
    // loading() stays false during a background reload, unlike the first load, so the card does
    // not give way to a loading state.
    EXPECT_FALSE(page->loading());
    EXPECT_NE(card(), nullptr);
    // The reload must be answered before the role changes, or the refusal could hit this listing
    // instead of the next.
    ASSERT_TRUE(test::waitUntil([&] { return recorder.answeredCount(QString::fromLatin1(kDevicesPath)) == 2; }));
    // A failed background reload shows its error until a later one succeeds.
    setServerRole(QStringLiteral("student"));
    harness.timers().advance(30s);
    ASSERT_TRUE(test::waitUntil([&] { return page->loadError().has_value(); }));
    PageHarness::settle();
    EXPECT_EQ(card(), nullptr);
    EXPECT_TRUE(harness.find<QLabel>(QStringLiteral("study_mode_error"))->isVisible());
    setServerRole(QStringLiteral("teacher"));
    // The failed reload did not stop the timer: the next one is due 30 seconds later as usual and
    // clears the error.
    harness.timers().advance(30s);
    // Four answers by now: the first load, the background reload, the refused one and this one.
    // Refused listings count as answered too.
    ASSERT_TRUE(test::waitUntil([&] { return !page->loadError() && recorder.answeredCount(QString::fromLatin1(kDevicesPath)) == 4; }));
    PageHarness::settle();
    EXPECT_NE(card(), nullptr);

    // The timer goes with the page.
    harness.navigator().pop();
    PageHarness::settle();
    ASSERT_TRUE(page.isNull());
    // Two full intervals pass without a fifth listing, so nothing is left running for the deleted
    // page.
    harness.timers().advance(60s);
    PageHarness::settle();
    EXPECT_EQ(listings(), 4);
}

TEST_F(TeacherStudyModeTest, SchedulesAreMadeInTheStudentsLocalTimeAndDeletedWithThePin)
{
    studentDevice("desk", "Asia/Shanghai", 480);
    setPin();
    open();
    ASSERT_TRUE(harness.click(QStringLiteral("schedules_button")));
    auto *schedules = qobject_cast<TeacherStudyModeSchedulesPage *>(harness.navigator().top());
    ASSERT_NE(schedules, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return !schedules->loading(); }));
    PageHarness::settle();
    EXPECT_EQ(harness.find<QLabel>(QStringLiteral("study_mode_empty"))->text(), QStringLiteral("No schedules."));

    // One-time, from the student's 10 March 08:00 to 09:30 at UTC+8.
    pickers->dates = {QDate(2025, 3, 10), QDate(2025, 3, 10)};
    // The two lists are used in turn: start date, start time, end date, end time.
    pickers->times = {QTime(8, 0), QTime(9, 30)};
    ASSERT_TRUE(harness.click(QStringLiteral("add_one_time_on_button")));
    answerPin(QStringLiteral("2468"));
    ASSERT_TRUE(test::waitUntil([&] { return snack() == QStringLiteral("Schedule created."); }));
    // The reload that follows is answered before the next schedule is made:
    // answered after it, it would show one schedule less.
    ASSERT_TRUE(test::waitUntil([&] { return !schedules->loading() && schedules->schedules().size() == 1; }));
    ASSERT_EQ(pickers->dateAsks.size(), 2u);
    // Today is 9 March 2025 by the fixed clock. The first picker starts there and reaches from the
    // day before to one year ahead.
    EXPECT_EQ(pickers->dateAsks[0].initial, QDate(2025, 3, 9));
    EXPECT_EQ(pickers->dateAsks[0].first, QDate(2025, 3, 8));
    EXPECT_EQ(pickers->dateAsks[0].last, QDate(2026, 3, 9));
    EXPECT_EQ(pickers->dateAsks[1].initial, QDate(2025, 3, 10));
    // The end cannot be picked before the start: the second picker opens on the chosen start date,
    // which is also its first day.
    EXPECT_EQ(pickers->dateAsks[1].first, QDate(2025, 3, 10));
    // The first time question starts at the clock's 12:00, the second at the start time just
    // picked.
    EXPECT_EQ(pickers->timeAsks, (std::vector<QTime>{QTime(12, 0), QTime(8, 0)}));
    std::vector<Json> bodies = sent(schedulesPath());
    ASSERT_EQ(bodies.size(), 1u);
    // The picked times are the student's, not the teacher's: 08:00 less 480 minutes is 00:00 UTC,
    // and 09:30 becomes 01:30. The weekly fields are sent as zero in this mode.
    EXPECT_EQ(bodies[0], (Json{{"mode", "one_time"},
                               {"enabled", true},
                               {"control_pin", "2468"},
                               {"start_at_utc", "2025-03-10T00:00:00.000Z"},
                               {"end_at_utc", "2025-03-10T01:30:00.000Z"},
                               {"local_weekday", 0},
                               {"local_start_minute_of_day", 0},
                               {"local_end_minute_of_day", 0},
                               {"timezone_name_snapshot", "Asia/Shanghai"},
                               {"timezone_offset_snapshot_minutes", 480}}));

    // Weekly, 22:00 to 06:00, the weekday dialog starting at today (Sunday).
    pickers->times = {QTime(22, 0), QTime(6, 0)};
    ASSERT_TRUE(harness.click(QStringLiteral("add_weekly_off_button")));
    ASSERT_TRUE(harness.waitForDialog());
    auto *weekday = harness.dialog()->findChild<QComboBox *>(QStringLiteral("weekday_picker"));
    ASSERT_NE(weekday, nullptr);
    EXPECT_EQ(weekday->currentText(), QStringLiteral("Sunday"));
    // Index 2 is the third entry of the list and goes out as local_weekday 3, since the request
    // counts weekdays from 1.
    weekday->setCurrentIndex(2);
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    answerPin(QStringLiteral("2468"));
    ASSERT_TRUE(test::waitUntil([&] { return sent(schedulesPath()).size() == 2; }));
    bodies = sent(schedulesPath());
    EXPECT_EQ(bodies[1]["mode"], "weekly");
    EXPECT_EQ(bodies[1]["enabled"], false);
    EXPECT_EQ(bodies[1]["local_weekday"], 3);
    // 22 times 60 is 1320 and 6 times 60 is 360. The end being smaller than the start is accepted
    // and stands for a span across midnight; times of day are sent in the student's local time,
    // not in UTC.
    EXPECT_EQ(bodies[1]["local_start_minute_of_day"], 1320);
    EXPECT_EQ(bodies[1]["local_end_minute_of_day"], 360);
    EXPECT_EQ(bodies[1]["start_at_utc"], "");
    EXPECT_EQ(bodies[1]["timezone_offset_snapshot_minutes"], 480);
    // Both conditions are needed: the list has to hold the new schedule, and no load may be under
    // way that could replace the cards used next.
    ASSERT_TRUE(test::waitUntil([&] { return !schedules->loading() && schedules->schedules().size() == 2; }));
    PageHarness::settle();

    // Deleting: the PIN is the only question.
    const qint64 first = schedules->schedules().front().scheduleId;
    QWidget *card = harness.find<QWidget>(QStringLiteral("schedule_card_%1").arg(first));
    ASSERT_NE(card, nullptr);
    QTest::mouseClick(card->findChild<QToolButton *>(QStringLiteral("delete_schedule_button")), Qt::LeftButton);
    answerPin(std::nullopt);
    EXPECT_EQ(schedules->schedules().size(), 2u);
    // The card is looked up again after the cancel instead of relying on the earlier pointer.
    card = harness.find<QWidget>(QStringLiteral("schedule_card_%1").arg(first));
    QTest::mouseClick(card->findChild<QToolButton *>(QStringLiteral("delete_schedule_button")), Qt::LeftButton);
    answerPin(QStringLiteral("2468"));
    ASSERT_TRUE(test::waitUntil([&] { return snack() == QStringLiteral("Schedule deleted."); }));
    ASSERT_TRUE(test::waitUntil([&] { return !schedules->loading() && schedules->schedules().size() == 1; }));
    EXPECT_NE(schedules->schedules().front().scheduleId, first);

    // Back on the students' page, which reloads in the background.
    const int before = recorder.answeredCount(QString::fromLatin1(kDevicesPath));
    harness.navigator().pop();
    PageHarness::settle();
    ASSERT_TRUE(test::waitUntil([&] {
        // No request may still be running, so that a second reload could not slip in after the
        // count is checked.
        return recorder.answeredCount(QString::fromLatin1(kDevicesPath)) == before + 1 && recorder.running() == 0;
    }));
    EXPECT_EQ(listings(), before + 1);
}

TEST_F(TeacherStudyModeTest, AListingAnsweredAfterALaterOneIsNotShown)
{
    studentDevice("desk", "Asia/Shanghai", 480);
    setPin();
    open();
    // The students: the older listing, from before the override, comes last.
    recorder.holdAnswersOf(QString::fromLatin1(kDevicesPath), 1);
    // The load begins at once and then waits for its held answer. The task is kept so that the
    // test can let it finish later.
    QCoro::Task<void> olderStudents = page->load();
    ASSERT_TRUE(test::waitUntil([&] { return recorder.heldCount() == 1; }));
    setOverride(true);
    // Just one answer is held, so this newer load passes the older one and shows the override
    // first.
    reload();
    EXPECT_EQ(cardText("manual_override_line"), QStringLiteral("Manual override: on"));
    recorder.release();
    // Now the older answer arrives, with a listing from before the override. The page has to drop
    // it, or the line would disappear again.
    test::run(std::move(olderStudents));
    PageHarness::settle();
    // The late answer must not leave the page in its loading state either.
    EXPECT_FALSE(page->loading());
    EXPECT_EQ(cardText("manual_override_line"), QStringLiteral("Manual override: on"));

    // The schedules: the older listing, from before one was made, comes last.
    ASSERT_TRUE(harness.click(QStringLiteral("schedules_button")));
    auto *schedules = qobject_cast<TeacherStudyModeSchedulesPage *>(harness.navigator().top());
    ASSERT_NE(schedules, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return !schedules->loading(); }));
    recorder.holdAnswersOf(schedulesPath(), 1);
    // The server answers this one with no schedules; that answer is kept back while a schedule is
    // made.
    QCoro::Task<void> olderSchedules = schedules->load();
    ASSERT_TRUE(test::waitUntil([&] { return recorder.heldCount() == 1; }));
    // Posted straight to the server, so the page starts no reload of its own that would disturb
    // the order of the two loads.
    const test::HttpAnswer made = harness.server().post(toStd(schedulesPath()),
                                                        Json{{"mode", "weekly"},
                                                             {"enabled", true},
                                                             {"control_pin", "2468"},
                                                             {"start_at_utc", ""},
                                                             {"end_at_utc", ""},
                                                             {"local_weekday", 3},
                                                             {"local_start_minute_of_day", 480},
                                                             {"local_end_minute_of_day", 600},
                                                             {"timezone_name_snapshot", "Asia/Shanghai"},
                                                             {"timezone_offset_snapshot_minutes", 480}},
                                                        teacher.accessToken);
    ASSERT_EQ(made.status, 200) << made.body;
    test::run(schedules->load());
    EXPECT_EQ(schedules->schedules().size(), 1u);
    recorder.release();
    test::run(std::move(olderSchedules));
    PageHarness::settle();
    EXPECT_FALSE(schedules->loading());
    // Showing the older answer would bring the count back from 1 to 0.
    EXPECT_EQ(schedules->schedules().size(), 1u);
    EXPECT_NE(harness.find<QWidget>(QStringLiteral("schedule_card_%1").arg(schedules->schedules().front().scheduleId)),
              nullptr);
}

TEST_F(TeacherStudyModeTest, ACancelAtAnyStepOfAnAddFlowSendsNothing)
{
    setPin();
    open();
    // Built directly with the student from the loaded page, so that its add flows can be called
    // and awaited without clicks.
    auto *schedules = new TeacherStudyModeSchedulesPage(api, page->students().front(),
                                                        {.pickers = pickers, .now = [] { return kNow; }});
    harness.navigator().push(schedules);
    ASSERT_TRUE(test::waitUntil([&] { return !schedules->loading(); }));
    // One-time: date, time, date, time, then the PIN dialog.
    for (int cancelAt = 0; cancelAt <= 4; ++cancelAt) {
        pickers->dates.clear();
        pickers->times.clear();
        const std::optional<QDate> day(QDate(2025, 3, 10));
        const std::optional<QTime> time(QTime(8, 0));
        // Even steps are dates and odd ones times. With cancelAt 2 the start date and time are
        // given, the end date is refused, and the end time is not reached.
        pickers->dates = {cancelAt == 0 ? std::nullopt : day, cancelAt == 2 ? std::nullopt : day};
        pickers->times = {cancelAt == 1 ? std::nullopt : time, cancelAt == 3 ? std::nullopt : time};
        const std::shared_ptr<bool> done = startDetached(schedules->createOneTimeSchedule(true));
        if (cancelAt == 4) {
            // The one round that gets through the pickers and has to be stopped at the PIN dialog.
            // The flow runs detached so that the test can answer here.
            answerPin(std::nullopt);
        }
        ASSERT_TRUE(test::waitUntil([&] { return *done; })) << cancelAt;
        EXPECT_EQ(harness.dialog(), nullptr) << cancelAt;
    }
    // A date the calendar would not offer (two days back) ends it too.
    pickers->dates = {QDate(2025, 3, 7)};
    // The first day on offer is 8 March, the day before the fixed clock's, so 7 March is treated
    // like a cancel and no further question follows.
    test::run(schedules->createOneTimeSchedule(true));
    // Weekly: time, time, the weekday dialog, the PIN dialog.
    for (int cancelAt = 0; cancelAt <= 3; ++cancelAt) {
        const std::optional<QTime> time(QTime(8, 0));
        pickers->times = {cancelAt == 0 ? std::nullopt : time, cancelAt == 1 ? std::nullopt : time};
        const std::shared_ptr<bool> done = startDetached(schedules->createWeeklySchedule(true));
        // Rounds 0 and 1 end in the time pickers. Round 2 cancels the weekday dialog, and round 3
        // confirms it and goes on to the PIN.
        if (cancelAt >= 2) {
            ASSERT_TRUE(harness.waitForDialog());
            ASSERT_NE(harness.dialog()->findChild<QComboBox *>(QStringLiteral("weekday_picker")), nullptr);
            ASSERT_TRUE(harness.answerDialog(cancelAt == 2 ? QStringLiteral("dialog_cancel_button")
                                                           : QStringLiteral("dialog_confirm_button")));
        }
        if (cancelAt == 3) {
            // A blank PIN that is confirmed counts as a cancel here too.
            answerPin(QStringLiteral("  "));
        }
        ASSERT_TRUE(test::waitUntil([&] { return *done; })) << cancelAt;
    }
    PageHarness::settle();
    EXPECT_TRUE(sent(schedulesPath()).empty());
    // Cancelling is silent: no step leaves a message behind.
    EXPECT_TRUE(snack().isEmpty()) << snack().toStdString();
}

TEST_F(TeacherStudyModeTest, TheCalendarOffersOnlyDaysOfItsRange)
{
    open();
    const DateRange range{QDate(2025, 3, 8), QDate(2026, 3, 9)};
    // Stays empty until the dialog is answered, so a picker that has not ended cannot pass for a
    // cancelled one.
    auto picked = std::make_shared<std::optional<std::optional<QDate>>>();
    // The initial date, 1 January 2027, lies after the last day of the range on purpose.
    const std::shared_ptr<bool> done =
        startDetached(pickInto(pageDateTimePickers(), page, QDate(2027, 1, 1), range, picked));
    ASSERT_TRUE(harness.waitForDialog());
    auto *calendar = harness.dialog()->findChild<QCalendarWidget *>(QStringLiteral("date_picker_calendar"));
    ASSERT_NE(calendar, nullptr);
    // The start beyond the range is brought into it; days outside it are refused.
    EXPECT_EQ(calendar->selectedDate(), range.last);
    // One day past the end; the selection stays on 9 March 2026.
    calendar->setSelectedDate(QDate(2026, 3, 10));
    EXPECT_EQ(calendar->selectedDate(), range.last);
    // The first day of the range belongs to it and can be picked.
    calendar->setSelectedDate(QDate(2025, 3, 8));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(test::waitUntil([&] { return *done; }));
    ASSERT_TRUE(picked->has_value());
    EXPECT_EQ(**picked, QDate(2025, 3, 8));
}

// The student's own client, beside the teacher's app on the same server:
// a heartbeat and the study-mode controller that follows its answer.
TEST_F(TeacherStudyModeTest, AStudentsAppFollowsTheTeachersSwitchAtItsNextHeartbeat)
{
    // The student gets a separate storage, so these tokens do not replace those of the teacher
    // signed in within the harness.
    test::OpenedSecureStorage studentStorage = test::makeOpenedSecureStorage();
    const test::HttpAnswer login = harness.server().post("/api/auth/login", {{"username", "kai.ng"},
                                                                             {"password", toStd(student.password)},
                                                                             {"device_key", "kai-laptop"},
                                                                             {"device_name", "Kai's laptop"},
                                                                             {"platform", "linux"},
                                                                             {"timezone_name", "Asia/Shanghai"},
                                                                             {"timezone_offset_minutes", 480},
                                                                             {"app_version", ""}});
    ASSERT_EQ(login.status, 200) << login.body;
    studentStorage.service->writeAuthTokens(QString::fromStdString(login.json.value("access_token", "")),
                                            QString::fromStdString(login.json.value("refresh_token", "")));
    // This client does not go through the recorder, so the student's requests stay out of the
    // teacher's.
    MarketplaceApiService studentApi(studentStorage.service);
    auto bridge = std::make_shared<test::FakeStudyModePlatformBridge>();
    test::ManualScreenLockTimers lockTimers;
    ScreenLockService lock(bridge, lockTimers.factory());
    // The controller works on the lock through a plain pointer. The lock is declared first and
    // therefore outlives it.
    StudyModeController studyMode(&lock);
    // The id on the device, 1, is not the server's; remoteUserId is what links this user to the
    // seeded account.
    const User kai{.id = 1, .username = QStringLiteral("kai.ng"), .pinHash = QStringLiteral("h"),
                   .role = QStringLiteral("student"), .teacherId = std::nullopt, .remoteUserId = student.userId};
    // The device key is the one used at login, so the heartbeats belong to the device registered
    // there.
    const DeviceIdentitySnapshot device{.deviceKey = QStringLiteral("kai-laptop"),
                                        .deviceName = QStringLiteral("Kai's laptop"),
                                        .platform = QStringLiteral("linux"),
                                        .timezoneName = QStringLiteral("Asia/Shanghai"),
                                        .timezoneOffsetMinutes = 480,
                                        .localWeekday = 1,
                                        .localMinuteOfDay = 600,
                                        .appVersion = QString()};
    // The heartbeat reports the state from before its answer is applied. A switch by the teacher
    // therefore takes two rounds to be seen on the page: one to reach the device, one to be
    // reported back.
    auto heartbeat = [&] {
        const StudentDeviceHeartbeatResponse answer =
            test::run(studentApi.heartbeatStudentDevice(studyMode.enabled(), device));
        test::run(studyMode.applyHeartbeat(kai, answer));
    };
    heartbeat();
    EXPECT_FALSE(studyMode.enabled());

    setPin();
    open();
    ASSERT_TRUE(harness.click(QStringLiteral("turn_on_button")));
    answerPin(QStringLiteral("2468"));
    ASSERT_TRUE(test::waitUntil([&] { return snack() == QStringLiteral("Study mode turned on."); }));
    // The teacher's switch has changed only the server so far; this answer turns study mode and
    // the screen lock on.
    heartbeat();
    EXPECT_TRUE(studyMode.enabled());
    EXPECT_EQ(studyMode.source(), QStringLiteral("override"));
    EXPECT_TRUE(lock.isActive());
    // The device reports its new state with the heartbeat after.
    heartbeat();
    // Lets a load started by the switch end first; the reload after it then fetches what the
    // second heartbeat reported.
    ASSERT_TRUE(test::waitUntil([&] { return !page->loading(); }));
    reload();
    EXPECT_EQ(cardText("device_details"), QStringLiteral("linux • Asia/Shanghai • current=on • effective=on"));

    ASSERT_TRUE(harness.click(QStringLiteral("turn_off_button")));
    answerPin(QStringLiteral("2468"));
    ASSERT_TRUE(test::waitUntil([&] { return snack() == QStringLiteral("Study mode turned off."); }));
    // Switching off takes the same way: the lock is released when the answer to the heartbeat is
    // applied, not when the teacher clicks.
    heartbeat();
    EXPECT_FALSE(studyMode.enabled());
    EXPECT_FALSE(lock.isActive());
}

} // namespace
} // namespace corvida
