/*
 * Drives a settings page inside the harness app and checks what it shows, what it keeps while the
 * stored row changes beneath it, and what it writes back. The usual path is to prepare the row
 * with store(), open() a page, act on child widgets found by object name, then compare fields, the
 * snack bar text or row(). The fixture's page pointer serves the lookup helpers, so a page has to
 * be open before they are called. Tests that swap shared state, such as the context's settings
 * controller or the quit hooks, put it back at their end.
 */
#include "ui/settings_page_fixture.h"

#include "server/server.h"
#include "services/device/app_version_service.h"
#include "services/device/device_identity_service.h"
#include "state/app_services.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_quit_flow.h"
#include "ui/shell/language_selector.h"

#include <QApplication>
#include <QDir>
#include <QToolButton>

namespace corvida {
namespace {

using test::PageHarness;

using test::SettingsPageTest;

// Names every window other than the app's that is shown while it lives.
class WindowShowRecorder : public QObject {
public:
    // A filter on the application object sees events bound for any widget, so a window that shows
    // and hides again within one call is still recorded.
    explicit WindowShowRecorder(QWidget *appWindow) : m_appWindow(appWindow) { qApp->installEventFilter(this); }
    ~WindowShowRecorder() override { qApp->removeEventFilter(this); }
    QStringList others;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *widget = qobject_cast<QWidget *>(watched);
        // Child widgets get Show events too; isWindow() leaves them out. A window without an
        // object name adds an empty string, so comparing with an empty list still catches it.
        if (event->type() == QEvent::Show && widget && widget->isWindow() && widget != m_appWindow) {
            others << widget->objectName();
        }
        // False passes the event on, so recording does not change what the app does.
        return false;
    }

private:
    // Used just to compare addresses, never dereferenced.
    QWidget *m_appWindow;
};

QString barTitle(QWidget *page)
{
    return page->findChild<AppBar *>()->title();
}

TEST_F(SettingsPageTest, ShowsOnlyTheLoadingScaffoldUntilTheRowIsLoaded)
{
    // A controller whose first load is still queued, as right after start-up.
    SettingsController *loaded = harness.context().settings;
    // Shares the repository with the harness's controller but has its own loading state, which
    // lasts until the event loop runs its queued load.
    SettingsController loading(harness.services()->settingsRepository);
    harness.context().settings = &loading;
    // Built by hand because open() settles the event loop, which could finish the load before the
    // scaffold is looked at.
    page = new corvida::SettingsPage(harness.context(),
                                     corvida::SettingsPage::Options{.providers = [this] { return providers; }});
    harness.navigator().push(page);
    // Delivers the page's posted Show events and nothing else, so the queued load stays pending
    // for the checks below.
    QCoreApplication::sendPostedEvents(page, QEvent::Show);
    ASSERT_TRUE(loading.isLoading());
    EXPECT_EQ(barTitle(page), QString());
    EXPECT_FALSE(page->tabs()->isVisible());
    EXPECT_NE(page->findChild<QWidget *>(QStringLiteral("settings_loading")), nullptr);

    ASSERT_TRUE(test::waitUntil([&] { return !loading.isLoading(); }));
    PageHarness::settle();
    EXPECT_EQ(barTitle(page), QStringLiteral("Settings"));
    EXPECT_TRUE(page->tabs()->isVisible());
    EXPECT_EQ(page->tabs()->count(), 2);
    EXPECT_EQ(text(QStringLiteral("timeout_field")), QString::number(loading.settings()->timeoutSeconds));
    // The page goes first, while the controller it was built over still exists. The context then
    // gets its old pointer back, because the local controller dies with this scope.
    close();
    harness.context().settings = loaded;
}

TEST_F(SettingsPageTest, CopiesTheStoredRowIntoTheFormByTheseRules)
{
    // The first five values go into the stored row; the last four are what the form must show for
    // them.
    struct Case {
        qint64 initialDelayMs;
        qint64 textLeadMs;
        QString model;
        std::optional<QString> providerId;
        QString baseUrl;
        QString delayText;
        QString leadText;
        QString shownModel;
        QString shownProvider;
    };
    const QString grokUrl = LlmProviders::findById(providers, QStringLiteral("grok"))->baseUrl;
    // Delays are shown in whole seconds, rounded to the nearest with halves going up: 2500 gives
    // 3, 3499 gives 3, 500 gives 1. The model loses its outer spaces. An unknown provider id falls
    // back to the preset with the same base URL, and a trailing slash does not spoil the match, so
    // the second case shows grok.
    const std::vector<Case> cases{
        {2500, 3499, QStringLiteral("  m-x "), QStringLiteral("env"), fakeUrl(), QStringLiteral("3"),
         QStringLiteral("3"), QStringLiteral("m-x"), QStringLiteral("env")},
        {500, 60000, QStringLiteral("grok-3"), QStringLiteral("no-such-provider"), grokUrl + QStringLiteral("/"),
         QStringLiteral("1"), QStringLiteral("60"), QStringLiteral("grok-3"), QStringLiteral("grok")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model.toStdString());
        // Stored before open(), since a page that is already open keeps its field texts when the
        // row changes.
        store([&](SettingsUpdate &values) {
            values.ttsInitialDelayMs = c.initialDelayMs;
            values.ttsTextLeadMs = c.textLeadMs;
            values.model = c.model;
            values.providerId = c.providerId;
            values.baseUrl = c.baseUrl;
        });
        open();
        EXPECT_EQ(text(QStringLiteral("tts_initial_delay_field")), c.delayText);
        EXPECT_EQ(text(QStringLiteral("tts_text_lead_field")), c.leadText);
        EXPECT_EQ(shown(QStringLiteral("text_model_picker")), c.shownModel);
        EXPECT_EQ(shown(QStringLiteral("provider_dropdown")), c.shownProvider);
        close();
    }
}

TEST_F(SettingsPageTest, TypedValuesSurviveATabSwitchALanguageChangeAndASave)
{
    open();
    type(QStringLiteral("timeout_field"), QStringLiteral("77"));
    type(QStringLiteral("max_tokens_field"), QStringLiteral("4096"));
    type(QStringLiteral("api_key_field"), QStringLiteral("sk-typed"));
    showTab(1);
    showTab(0);
    EXPECT_EQ(text(QStringLiteral("timeout_field")), QStringLiteral("77"));

    showTab(1);
    auto *language = page->findChild<LanguageSelector *>()->comboBox();
    ASSERT_NE(language, nullptr);
    const int chinese = language->findData(QStringLiteral("zh"));
    ASSERT_GE(chinese, 0);
    // setCurrentIndex() does not emit activated, which Qt keeps for a user's choice, so the signal
    // is sent by hand. The fixture's choose() would settle first, and the confirmation has to be
    // read before that.
    language->setCurrentIndex(chinese);
    emit language->activated(chinese);
    // Confirmed in the language the page was shown in.
    EXPECT_EQ(snack(), QStringLiteral("Language updated."));
    PageHarness::settle();
    EXPECT_EQ(row().locale, QStringLiteral("zh"));
    EXPECT_EQ(barTitle(page), QStringLiteral("设置"));
    EXPECT_EQ(page->tabs()->tabText(0), QStringLiteral("常规"));
    EXPECT_EQ(child<QPushButton>(QStringLiteral("save_general_button"))->text(), QStringLiteral("保存常规设置"));
    EXPECT_EQ(page->tabs()->currentIndex(), 1);
    // The language went into the row at once, while these typed values are still unsaved;
    // retranslating the page must not refill the fields from the row.
    EXPECT_EQ(text(QStringLiteral("timeout_field")), QStringLiteral("77"));
    EXPECT_EQ(text(QStringLiteral("api_key_field")), QStringLiteral("sk-typed"));

    click(QStringLiteral("save_general_button"));
    EXPECT_EQ(snack(), QStringLiteral("设置已保存。"));
    EXPECT_EQ(row().timeoutSeconds, 77);
    EXPECT_EQ(row().maxTokens, 4096);
    // Saving the general form must not write back the locale that was stored when the page opened.
    EXPECT_EQ(row().locale, QStringLiteral("zh"));
    EXPECT_EQ(text(QStringLiteral("max_tokens_field")), QStringLiteral("4096"));
    EXPECT_EQ(text(QStringLiteral("api_key_field")), QStringLiteral("sk-typed"));
}

TEST_F(SettingsPageTest, ANoticeRefreshesOnlyTheReadOnlyPartsAndTheDeviceNameIsReadOnce)
{
    DeviceIdentityService &identity = *harness.services()->deviceIdentity;
    identity.writeDeviceName(QStringLiteral("Study desk"));
    open();
    EXPECT_EQ(text(QStringLiteral("device_name_field")), QStringLiteral("Study desk"));
    type(QStringLiteral("timeout_field"), QStringLiteral("99"));

    // Changed behind the open page. The field must go on showing the first name, which proves that
    // a notice does not read it again.
    identity.writeDeviceName(QStringLiteral("Renamed elsewhere"));
    const QString folder = QDir(test::testRoot()).filePath(QStringLiteral("other logs"));
    // One update changes both kinds of value: the log paths must follow the new folder, while the
    // typed 99 must win over the stored 5.
    store([&](SettingsUpdate &values) {
        values.logDirectory = folder;
        values.timeoutSeconds = 5;
    });
    EXPECT_EQ(label(QStringLiteral("llm_log_path")), QDir(folder).filePath(QStringLiteral("llm_logs.jsonl")));
    EXPECT_EQ(label(QStringLiteral("tts_log_path")), QDir(folder).filePath(QStringLiteral("tts_logs.jsonl")));
    EXPECT_EQ(text(QStringLiteral("timeout_field")), QStringLiteral("99"));
    EXPECT_EQ(text(QStringLiteral("device_name_field")), QStringLiteral("Study desk"));
}

TEST_F(SettingsPageTest, TheVersionRowLoadsOncePerPageAndShowsAFailureInRed)
{
    struct Case {
        QString packageVersion;
        QString shown;
    };
    // The second version is two spaces, which counts as blank and turns the row into an error text
    // instead of an empty label.
    const std::vector<Case> cases{
        {QStringLiteral("2.4.1"), QStringLiteral("2.4.1")},
        {QStringLiteral("  "), QStringLiteral("Failed to load app version: Bad state: Package version is blank.")},
    };
    for (const Case &c : cases) {
        int loads = 0;
        // The count goes up before the version is parsed, so a load that fails is counted as well.
        open({.version = [&loads, version = c.packageVersion]() -> QCoro::Task<AppVersionInfo> {
            ++loads;
            co_return AppVersionService::fromPackageVersion(version);
        }});
        // Adding one makes the stored row really differ. This notice and the language call after
        // it are two occasions on which a page could load the version again; the count must stay
        // at 1.
        store([](SettingsUpdate &values) { values.maxTokens += 1; });
        harness.setLanguage(QStringLiteral("en"));
        EXPECT_EQ(label(QStringLiteral("app_version")), c.shown);
        EXPECT_FALSE(child<QWidget>(QStringLiteral("app_version_progress"))->isVisibleTo(page));
        EXPECT_EQ(loads, 1);
        close();
    }
}

TEST_F(SettingsPageTest, TheSettingsIconOpensItFromTheWelcomePageAndBothHomes)
{
    // Building the page opens no window beside the app's, not even for a
    // moment: one would take the activation, and with it the keyboard
    // shortcuts, from the app.
    WindowShowRecorder shownWindows(harness.windowWidget());
    // The recorder is already installed here, so it covers the building of the page as well as its
    // first show.
    ASSERT_TRUE(harness.click(QStringLiteral("settings_button")));
    PageHarness::settle();
    ASSERT_NE(qobject_cast<corvida::SettingsPage *>(harness.navigator().top()), nullptr);
    EXPECT_EQ(shownWindows.others, QStringList());
    // Nobody is signed in: the places for the devices and account parts stay empty.
    EXPECT_FALSE(harness.find(QStringLiteral("devices_place"))->isVisible());
    EXPECT_FALSE(harness.find(QStringLiteral("account_section"))->isVisible());
    // The log viewers are offered to anyone.
    EXPECT_TRUE(harness.find<QPushButton>(QStringLiteral("view_llm_logs_button"))->isVisible());
    EXPECT_TRUE(harness.find<QPushButton>(QStringLiteral("view_tts_logs_button"))->isVisible());
    harness.navigator().pop();

    const std::pair<server::Role, QString> homes[] = {{server::Role::Student, QStringLiteral("StudentHomePage")},
                                                       {server::Role::Teacher, QStringLiteral("TeacherHomePage")}};
    for (const auto &[role, home] : homes) {
        // Gives each role its own account, for example user-studenthomepage.
        const QString name = QStringLiteral("user-") + home.toLower();
        harness.server().seedAccount(name, role);
        harness.signIn(name);
        ASSERT_EQ(harness.navigator().home()->objectName(), home);
        ASSERT_TRUE(harness.click(QStringLiteral("settings_button")));
        PageHarness::settle();
        EXPECT_NE(qobject_cast<corvida::SettingsPage *>(harness.navigator().top()), nullptr) << home.toStdString();
        harness.navigator().pop();
        // Ends the session so that the next round signs in from a signed-out app.
        test::run(harness.context().auth->logout());
        PageHarness::settle();
    }
}

TEST_F(SettingsPageTest, QuitRunsTheQuitFlow)
{
    std::vector<int> exits;
    // The second hook records the exit code in place of ending the process, which would take the
    // test run with it.
    AppQuitFlow::setHooks({{}, [&exits](int code) { exits.push_back(code); }});
    open();
    click(QStringLiteral("quit_teacher_password_button"));
    // An EXPECT, not an ASSERT: on a timeout the test must still reach the line that resets the
    // hooks.
    EXPECT_TRUE(test::waitUntil([&] { return !exits.empty(); }));
    // The hooks outlive this test and hold a reference to the local exits, so the defaults return
    // before it goes out of scope.
    AppQuitFlow::setHooks(AppQuitFlow::defaultHooks());
    EXPECT_EQ(exits, std::vector<int>{0});
}

} // namespace
} // namespace corvida
