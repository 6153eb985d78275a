// The registered-devices page against the in-process server: two sign-ins
// of one account are two devices; study mode comes from a teacher's
// override and the fake lock-down bridge.

#include "ui/pages/account_devices_page.h"

#include "app/corvida_app.h"
#include "server/server.h"
#include "services/device/device_identity_service.h"
#include "services/device/secure_storage_service.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "support/page_harness.h"
#include "support/qt_printers.h"
#include "support/test_env.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/quit_dialogs.h"
#include "ui/shell/snack_bar.h"
#include "ui/widgets/page_dialogs.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <limits>

namespace corvida {
namespace {

using test::PageHarness;

TEST(DeviceSubtitle, OffsetLabelsKeepTheSignAndPadHoursAndMinutes)
{
    const std::pair<qint64, QString> cases[] = {
        {0, QStringLiteral("+00:00")},    {330, QStringLiteral("+05:30")},   {345, QStringLiteral("+05:45")},
        {-210, QStringLiteral("-03:30")}, {-570, QStringLiteral("-09:30")},  {-5, QStringLiteral("-00:05")},
        {840, QStringLiteral("+14:00")},  {6001, QStringLiteral("+100:01")},
        // Any offset the server sends, even the most negative one, has a size.
        {std::numeric_limits<qint64>::min(), QStringLiteral("-153722867280912930:08")},
    };
    for (const auto &[minutes, label] : cases) {
        EXPECT_EQ(offsetLabel(minutes), label) << minutes;
    }
}

TEST(DeviceSubtitle, JoinsFourOrFivePartsFromWhatTheServerSent)
{
    const AccountDeviceSummary full{.deviceKey = QStringLiteral("k"),
                                    .deviceName = QStringLiteral("Desk"),
                                    .platform = QStringLiteral("linux"),
                                    .timezoneName = QStringLiteral(" Asia/Kathmandu "),
                                    .timezoneOffsetMinutes = 345,
                                    .appVersion = QStringLiteral(" 1.4.2 "),
                                    .lastSeenAt = QStringLiteral(" 2027-01-15T08:00:00.000Z "),
                                    .online = true};
    struct Case {
        const char *what;
        std::function<void(AccountDeviceSummary &)> edit;
        QString subtitle;
    };
    const Case cases[] = {
        {"all five", [](AccountDeviceSummary &) {},
         QStringLiteral("Online • 2027-01-15T08:00:00.000Z • linux • Asia/Kathmandu • 1.4.2")},
        {"no version", [](AccountDeviceSummary &d) { d.appVersion = QStringLiteral("  "); },
         QStringLiteral("Online • 2027-01-15T08:00:00.000Z • linux • Asia/Kathmandu")},
        {"never seen, offline",
         [](AccountDeviceSummary &d) {
             d.lastSeenAt = QStringLiteral(" ");
             d.online = false;
         },
         QStringLiteral("Offline • Never seen • linux • Asia/Kathmandu • 1.4.2")},
        {"no zone name",
         [](AccountDeviceSummary &d) {
             d.timezoneName = QStringLiteral(" ");
             d.timezoneOffsetMinutes = -210;
             d.appVersion.clear();
         },
         QStringLiteral("Online • 2027-01-15T08:00:00.000Z • linux • UTC-03:30")},
        // The platform is shown as sent, spaces and all.
        {"platform as sent", [](AccountDeviceSummary &d) { d.platform = QStringLiteral(" <b>x</b> "); },
         QStringLiteral("Online • 2027-01-15T08:00:00.000Z •  <b>x</b>  • Asia/Kathmandu • 1.4.2")},
    };
    for (const Case &c : cases) {
        AccountDeviceSummary device = full;
        c.edit(device);
        EXPECT_EQ(deviceSubtitle(device), c.subtitle) << c.what;
    }
}

class AccountDevicesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::TestServer &server = harness.server();
        teacher = server.seedAccount(QStringLiteral("ms.lee"), server::Role::Teacher);
        student = server.seedAccount(QStringLiteral("kai.ng"), server::Role::Student);
        server.seedEnrollment(server.seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra")}),
                              student.userId);
        harness.signIn(QStringLiteral("kai.ng"));
        ownKey = harness.services()->deviceIdentity->ensureDeviceKey();
        // The student home's sign-in work (the device heartbeat, then the
        // enrollments) runs on after the sign-in. Left running, it would
        // refresh whichever sign-in a test puts in place while a page loads.
        ASSERT_TRUE(test::waitUntil([&] { return server.requestCount("GET", "/api/enrollments") >= 1; }));
    }

    // Another sign-in of the student's account, from a device of that key;
    // its access and refresh tokens.
    std::pair<QString, QString> signInElsewhere(const std::string &key, const std::string &name)
    {
        const test::HttpAnswer answer = harness.server().post("/api/auth/login", {{"username", "kai.ng"},
                                                                                  {"password", toStd(student.password)},
                                                                                  {"device_key", key},
                                                                                  {"device_name", name},
                                                                                  {"platform", "android"},
                                                                                  {"timezone_name", ""},
                                                                                  {"timezone_offset_minutes", -210},
                                                                                  {"app_version", ""}});
        EXPECT_EQ(answer.status, 200) << answer.body;
        return {QString::fromStdString(answer.json.value("access_token", "")),
                QString::fromStdString(answer.json.value("refresh_token", ""))};
    }

    corvida::AccountDevicesPage *open()
    {
        page = new corvida::AccountDevicesPage(harness.context());
        harness.navigator().push(page);
        loaded();
        return page;
    }
    // Waits for the running load to end.
    void loaded()
    {
        ASSERT_TRUE(test::waitUntil([&] { return page && !page->loading(); }));
        PageHarness::settle();
    }

    QList<QWidget *> cards()
    {
        return page->findChild<QWidget *>(QStringLiteral("device_cards"))
            ->findChildren<QWidget *>(QStringLiteral("device_card"));
    }
    QWidget *card(const QString &key)
    {
        for (QWidget *found : cards()) {
            if (found->property("deviceKey").toString() == key) {
                return found;
            }
        }
        ADD_FAILURE() << "no card for " << key.toStdString();
        return nullptr;
    }
    QToolButton *deleteButton(const QString &key)
    {
        return card(key)->findChild<QToolButton *>(QStringLiteral("delete_device_button"));
    }
    QString text(QWidget *in, const char *name) { return in->findChild<QLabel *>(QLatin1String(name))->text(); }
    // Presses a card's delete button; the confirmation's text.
    QString askToDelete(const QString &key)
    {
        QTest::mouseClick(deleteButton(key), Qt::LeftButton);
        EXPECT_TRUE(harness.waitForDialog());
        PageDialog *dialog = harness.dialog();
        return dialog ? text(dialog, "dialog_message") : QString();
    }
    TeacherPinDialog *pinDialog()
    {
        TeacherPinDialog *dialog = nullptr;
        test::waitUntil([&] {
            dialog = harness.app().findChild<TeacherPinDialog *>();
            return dialog && dialog->isVisible();
        });
        return dialog;
    }
    // The teacher sets a control PIN and switches the student's study mode on.
    void switchStudyModeOn()
    {
        ASSERT_EQ(harness.server().post("/api/teacher/control-pin", Json{{"control_pin", "2468"}},
                                        teacher.accessToken).status,
                  200);
        const test::HttpAnswer answer = harness.server().post(
            "/api/teacher/students/" + std::to_string(student.userId) + "/study-mode/override",
            Json{{"enabled", true}, {"control_pin", "2468"}}, teacher.accessToken);
        ASSERT_EQ(answer.status, 200) << answer.body;
    }
    // Device deletions the server answered.
    int deletes()
    {
        int count = 0;
        for (const server::RequestRecord &record : harness.server().requests()) {
            count += record.method == "POST" && record.path.starts_with("/api/account/devices/") &&
                     record.path.ends_with("/delete");
        }
        return count;
    }
    QString snack() { return harness.app().snackBars()->currentMessage(); }
    bool signedOutAtTheWelcomePage()
    {
        return test::waitUntil([&] {
            return !harness.currentUser() && harness.navigator().depth() == 1 &&
                   harness.navigator().home()->objectName() == QStringLiteral("WelcomePage");
        });
    }

    PageHarness harness;
    test::SeededAccount teacher;
    test::SeededAccount student;
    QString ownKey;
    QPointer<corvida::AccountDevicesPage> page;
};

// The suite's name; the page itself is corvida::AccountDevicesPage.
using AccountDevicesPage = AccountDevicesTest;

TEST_F(AccountDevicesPage, OpensFromTheSettingsPageAndTheOnlyDeviceCannotBeDeleted)
{
    ASSERT_TRUE(harness.click(QStringLiteral("settings_button")));
    PageHarness::settle();
    ASSERT_TRUE(harness.click(QStringLiteral("manage_devices_button")));
    page = qobject_cast<corvida::AccountDevicesPage *>(harness.navigator().top());
    ASSERT_NE(page, nullptr);
    loaded();
    ASSERT_EQ(cards().size(), 1);
    QWidget *own = card(ownKey);
    const QString name = harness.services()->deviceIdentity->readDeviceNameOrDefault();
    EXPECT_EQ(text(own, "device_title"), name + QStringLiteral(" (Current)"));
    EXPECT_TRUE(text(own, "device_subtitle").startsWith(QStringLiteral("Online • 2027-01-15T08:00:00.000Z • ")))
        << text(own, "device_subtitle").toStdString();
    EXPECT_TRUE(own->findChild<QLabel *>(QStringLiteral("device_status_icon"))->property("online").toBool());
    EXPECT_FALSE(deleteButton(ownKey)->isEnabled());
    EXPECT_EQ(deleteButton(ownKey)->toolTip(), QStringLiteral("Cannot delete last device"));
    EXPECT_EQ(text(page, "devices_guidance"), QStringLiteral("You cannot delete the last registered device."));
    EXPECT_EQ(deletes(), 0);
}

TEST_F(AccountDevicesPage, DeletingAnotherDeviceAsksFirstThenReloadsAndVoidsItsSignIn)
{
    const auto [tabletToken, tabletRefresh] = signInElsewhere("tablet/7", "Kai's \"tab\" <b>");
    signInElsewhere("old", "Old phone");
    open();
    ASSERT_EQ(cards().size(), 3);
    const QString tablet = QStringLiteral("tablet/7");
    EXPECT_EQ(text(card(tablet), "device_title"), QStringLiteral("Kai's \"tab\" <b>"));
    EXPECT_EQ(text(card(tablet), "device_subtitle"),
              QStringLiteral("Online • 2027-01-15T08:00:00.000Z • android • UTC-03:30"));
    EXPECT_TRUE(deleteButton(ownKey)->isEnabled());
    EXPECT_EQ(deleteButton(tablet)->toolTip(), QStringLiteral("Delete device"));
    EXPECT_EQ(text(page, "devices_guidance"),
              QStringLiteral("Delete old devices you no longer use. Deleting this device signs it out immediately."));

    EXPECT_EQ(askToDelete(tablet), QStringLiteral("Delete \"Kai's \"tab\" <b>\" from your registered devices?"));
    EXPECT_EQ(text(harness.dialog(), "dialog_title"), QStringLiteral("Delete device"));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_cancel_button")));
    PageHarness::settle();
    EXPECT_EQ(deletes(), 0);

    // Gone from the server meanwhile: the server's reason, the list as it was.
    ASSERT_EQ(harness.server().post("/api/account/devices/old/delete", Json::object(), tabletToken).status, 200);
    askToDelete(QStringLiteral("old"));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(test::waitUntil([&] { return snack() == QStringLiteral("Device not found."); }));
    EXPECT_EQ(cards().size(), 3);

    askToDelete(tablet);
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(test::waitUntil([&] { return snack() == QStringLiteral("Device deleted."); }));
    loaded();
    EXPECT_EQ(deletes(), 3);
    ASSERT_EQ(cards().size(), 1);
    EXPECT_EQ(cards().front()->property("deviceKey").toString(), ownKey);
    EXPECT_EQ(harness.server().get("/api/account/profile", tabletToken).status, 401);
    EXPECT_EQ(harness.server().post("/api/auth/refresh", {{"refresh_token", toStd(tabletRefresh)}}).status, 401);
    EXPECT_TRUE(harness.currentUser().has_value());
}

TEST_F(AccountDevicesPage, TheDeviceInUseNeedsTheTeachersPinInStudyModeAndThenSignsOut)
{
    signInElsewhere("phone", "Phone");
    switchStudyModeOn();
    open();
    ASSERT_EQ(cards().size(), 2);
    const QString name = harness.services()->deviceIdentity->readDeviceNameOrDefault();
    EXPECT_EQ(askToDelete(ownKey),
              QStringLiteral("Delete \"") + name + QStringLiteral("\"? This device will be signed out immediately."));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    TeacherPinDialog *pin = pinDialog();
    ASSERT_NE(pin, nullptr);
    pin->field()->setText(QStringLiteral("1111"));
    QTest::mouseClick(pin->findChild<QPushButton *>(QStringLiteral("teacher_pin_confirm_button")), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return snack() == QStringLiteral("Invalid password."); }));
    PageHarness::settle();
    EXPECT_EQ(deletes(), 0);
    EXPECT_EQ(harness.navigator().top(), page.data());
    EXPECT_TRUE(harness.currentUser().has_value());

    askToDelete(ownKey);
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    pin = pinDialog();
    ASSERT_NE(pin, nullptr);
    pin->field()->setText(QStringLiteral(" 2468 "));
    QTest::mouseClick(pin->findChild<QPushButton *>(QStringLiteral("teacher_pin_confirm_button")), Qt::LeftButton);
    ASSERT_TRUE(signedOutAtTheWelcomePage());
    EXPECT_EQ(deletes(), 1);
    EXPECT_TRUE(page.isNull() || !PageNavigator::isShown(page));
}

TEST_F(AccountDevicesPage, TheServersWordThatTheDeviceInUseWentSignsOutWhateverTheRowSaid)
{
    const auto [token, refresh] = signInElsewhere("laptop", "Laptop");
    open();
    ASSERT_EQ(cards().size(), 2);
    // The app's sign-in moves to the laptop after the list was drawn.
    harness.services()->secureStorage->writeAuthTokens(token, refresh);
    EXPECT_EQ(askToDelete(QStringLiteral("laptop")), QStringLiteral("Delete \"Laptop\" from your registered devices?"));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(signedOutAtTheWelcomePage());
    EXPECT_NE(snack(), QStringLiteral("Device deleted."));
}

TEST_F(AccountDevicesPage, AFailedLoadShowsRedTextAndF5OrAPullPastTheTopLoadsAgain)
{
    const auto [token, refresh] = signInElsewhere("phone", "Phone");
    // The phone removes this device: its tokens are void.
    ASSERT_EQ(harness.server().post("/api/account/devices/" + toStd(ownKey) + "/delete", Json::object(), token).status,
              200);
    open();
    ASSERT_TRUE(page->loadError().has_value());
    auto *error = page->findChild<QLabel *>(QStringLiteral("devices_load_error"));
    EXPECT_TRUE(error->isVisible());
    EXPECT_FALSE(error->text().isEmpty());
    EXPECT_EQ(error->palette().color(QPalette::WindowText), QColor(0xb3, 0x26, 0x1e));
    EXPECT_EQ(page->findChild<QWidget *>(QStringLiteral("device_cards")), nullptr);

    harness.services()->secureStorage->writeAuthTokens(token, refresh);
    const int before = harness.server().requestCount("GET", "/api/account/devices");
    QTest::keyClick(page, Qt::Key_F5);
    loaded();
    EXPECT_EQ(harness.server().requestCount("GET", "/api/account/devices"), before + 1);
    EXPECT_FALSE(page->loadError().has_value());
    EXPECT_FALSE(error->isVisible());
    ASSERT_EQ(cards().size(), 1);
    EXPECT_EQ(text(cards().front(), "device_title"), QStringLiteral("Phone (Current)"));

    // Pulls on the list: only one that goes far enough down reloads.
    QWidget *viewport = page->findChild<QScrollArea *>(QStringLiteral("devices_scroll_area"))->viewport();
    const auto pull = [&](int distance) {
        const auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons) {
            QMouseEvent event(type, at, viewport->mapToGlobal(at), button, buttons, Qt::NoModifier);
            QApplication::sendEvent(viewport, &event);
        };
        const QPoint from(viewport->width() / 2, 4);
        send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
        send(QEvent::MouseMove, from + QPoint(0, distance), Qt::NoButton, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, from + QPoint(0, distance), Qt::LeftButton, Qt::NoButton);
        loaded();
    };
    pull(corvida::AccountDevicesPage::kPullDistance / 2);
    EXPECT_EQ(harness.server().requestCount("GET", "/api/account/devices"), before + 1);
    pull(corvida::AccountDevicesPage::kPullDistance + 10);
    EXPECT_EQ(harness.server().requestCount("GET", "/api/account/devices"), before + 2);
}

} // namespace
} // namespace corvida
