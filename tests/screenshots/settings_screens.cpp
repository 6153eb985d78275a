// The settings page's two tabs, the APIs tab with a saved configuration in
// its list.

#include "db/app_database.h"
#include "security/pin_hasher.h"
#include "state/app_services.h"
#include "support/page_harness.h"
#include "support/screenshots.h"
#include "ui/pages/settings_page.h"
#include "ui/shell/page_navigator.h"

#include <QTabWidget>

namespace corvida {
namespace {

SettingsPage *openSettings(test::PageHarness &harness, int tab)
{
    auto *page = new SettingsPage();
    harness.navigator().push(page);
    test::PageHarness::settle();
    page->tabs()->setCurrentIndex(tab);
    test::PageHarness::settle();
    return page;
}

CORVIDA_SCREENSHOT(settingsGeneral, {
    .name = QStringLiteral("settings-general"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        openSettings(harness, 0);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(settingsApis, {
    .name = QStringLiteral("settings-apis"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        harness.services()->database->insertApiConfig({.apiKeyHash = PinHasher::hash(QStringLiteral("sk-demo")),
                                                        .baseUrl = QStringLiteral("https://api.openai.com/v1"),
                                                        .model = QStringLiteral("gpt-4.1"),
                                                        .reasoningEffort = QStringLiteral("high"),
                                                        .sttModel = QStringLiteral("whisper-1"),
                                                        .ttsModel = QStringLiteral("tts-1")});
        openSettings(harness, 1);
        return nullptr;
    },
});

} // namespace
} // namespace corvida
