// The registered-devices page: its button on the settings page, three
// devices (one offline), the question before deleting one, the last device
// that cannot go, and a failed load.

#include "common/async.h"
#include "server/server.h"
#include "support/page_harness.h"
#include "support/screenshots.h"
#include "support/test_env.h"
#include "ui/pages/account_devices_page.h"
#include "ui/pages/settings_page.h"
#include "ui/shell/page_navigator.h"

#include <QToolButton>

namespace corvida {
namespace {

// A student signed in here and, when asked, on a tablet and an old phone;
// the old phone last seen ten minutes ago.
AccountDevicesPage *openDevices(test::PageHarness &harness, bool others)
{
    test::TestServer &server = harness.server();
    const test::SeededAccount mei = server.seedAccount(QStringLiteral("mei.chen"), server::Role::Student);
    if (others) {
        const auto signIn = [&](const char *key, const char *name, const char *zone, int offset, const char *version) {
            server.post("/api/auth/login", {{"username", "mei.chen"},
                                            {"password", toStd(mei.password)},
                                            {"device_key", key},
                                            {"device_name", name},
                                            {"platform", "android"},
                                            {"timezone_name", zone},
                                            {"timezone_offset_minutes", offset},
                                            {"app_version", version}});
        };
        signIn("old-phone", "Mei's old phone", "", -210, "");
        server.advanceClock(10 * 60);
        signIn("tablet", "Mei's tablet", "Asia/Shanghai", 480, "1.3.0");
    }
    harness.signIn(QStringLiteral("mei.chen"));
    auto *page = new AccountDevicesPage(harness.context());
    harness.navigator().push(page);
    test::waitUntil([&] { return !page->loading(); });
    test::PageHarness::settle();
    return page;
}

CORVIDA_SCREENSHOT(accountDevicesEntry, {
    .name = QStringLiteral("account-devices-entry"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        harness.server().seedAccount(QStringLiteral("mei.chen"), server::Role::Student);
        harness.signIn(QStringLiteral("mei.chen"));
        harness.navigator().push(new SettingsPage(harness.context()));
        test::PageHarness::settle();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(accountDevices, {
    .name = QStringLiteral("account-devices"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        openDevices(harness, true);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(accountDevicesDelete, {
    .name = QStringLiteral("account-devices-delete-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        AccountDevicesPage *page = openDevices(harness, true);
        runDetached(page->deleteDevice(page->devices().back()), QStringLiteral("Screenshot device deletion"));
        harness.waitForDialog();
        test::PageHarness::settle();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(accountDevicesLast, {
    .name = QStringLiteral("account-devices-last"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        openDevices(harness, false);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(accountDevicesFailed, {
    .name = QStringLiteral("account-devices-failed"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        AccountDevicesPage *page = openDevices(harness, false);
        // The server's tokens expire: the reload fails.
        harness.server().advanceClock(40 * 24 * 3600);
        runDetached(page->load(), QStringLiteral("Screenshot failed load"));
        test::waitUntil([&] { return !page->loading(); });
        test::PageHarness::settle();
        return nullptr;
    },
});

} // namespace
} // namespace corvida
