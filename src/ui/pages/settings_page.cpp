/*
 * Shows a busy indicator until the settings controller has a row, then the two tabs. The first
 * Show event attaches the page: it connects to the settings and auth controllers, starts the
 * saved-configuration stream and runs followSettings once for the state already present. Later
 * controller notices take the same path, which picks the stack page, fills the form once and calls
 * refresh. The device name and API key reads are queued with zero timers, and their failures end
 * in a snack bar.
 */
#include "ui/pages/settings_page.h"

#include "db/app_database.h"
#include "db/query_stream.h"
#include "services/device/device_identity_service.h"
#include "services/device/secure_storage_service.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "ui/pages/account_section.h"
#include "ui/pages/backup_restore_section.h"
#include "state/settings_controller.h"
#include "ui/pages/api_settings_tab.h"
#include "ui/pages/general_settings_tab.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/widgets/page_snack_bar.h"
#include "ui/widgets/page_task.h"

#include <QEvent>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace corvida {

namespace {

constexpr int kLoadingIndicatorWidth = 240;

} // namespace

SettingsPage::SettingsPage(AppContext &context, QWidget *parent)
    : SettingsPage(context, Options{}, parent)
{
}

// The tabs receive this page while it is still being constructed. The form, version source and
// context are declared earlier and so are ready, but m_api is not yet set while the general tab is
// built, so a tab's constructor must not call refresh().
SettingsPage::SettingsPage(AppContext &context, Options options, QWidget *parent)
    : QWidget(parent)
    , m_form(std::move(options.providers))
    , m_versionSource(options.version ? std::move(options.version) : VersionSource(&AppVersionService::load))
    , m_context(&context)
    , m_bar(new AppBar())
    , m_stack(new QStackedWidget())
    , m_tabs(new QTabWidget())
    , m_general(new GeneralSettingsTab(*this))
    , m_api(new ApiSettingsTab(*this))
{
    setObjectName(QStringLiteral("SettingsPage"));
    m_bar->setActions(buildAppBarActionsWithClose(this, m_context));

    auto *loading = new QWidget();
    loading->setObjectName(QStringLiteral("settings_loading"));
    auto *centre = new QVBoxLayout(loading);
    auto *indicator = new QProgressBar();
    // An equal minimum and maximum put QProgressBar in its busy mode, as there is no progress to
    // measure.
    indicator->setRange(0, 0);
    indicator->setTextVisible(false);
    indicator->setFixedSize(kLoadingIndicatorWidth, 6);
    centre->addStretch(1);
    centre->addWidget(indicator, 0, Qt::AlignHCenter);
    centre->addStretch(1);

    m_tabs->setObjectName(QStringLiteral("settings_tabs"));
    // Labels stay empty until retranslate() sets them by index, so the order of these two calls
    // must match it.
    m_tabs->addTab(m_general, QString());
    m_tabs->addTab(m_api, QString());
    // followSettings switches by index: 0 is the loading page, 1 the tabs.
    m_stack->addWidget(loading);
    m_stack->addWidget(m_tabs);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_bar);
    layout->addWidget(m_stack, 1);
    retranslate();
}

SettingsPage::~SettingsPage() = default;

// Null covers a missing controller, a load in progress and an empty row alike; callers ask again
// on each pass instead of keeping the pointer.
const AppSetting *SettingsPage::row() const
{
    if (!m_context || !m_context->settings || m_context->settings->isLoading()) {
        return nullptr;
    }
    const std::optional<AppSetting> &row = m_context->settings->settings();
    return row ? &*row : nullptr;
}

bool SettingsPage::event(QEvent *event)
{
    // m_attached limits this to the first Show; attaching on each one would duplicate the
    // connections, and every notice would then run followSettings several times.
    if (event->type() == QEvent::Show && !m_attached) {
        attach();
    } else if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    return QWidget::event(event);
}

void SettingsPage::attach()
{
    m_attached = true;
    if (m_context->settings) {
        connect(m_context->settings, &SettingsController::changed, this, &SettingsPage::followSettings);
    }
    if (m_context->auth) {
        connect(m_context->auth, &AuthController::changed, this, &SettingsPage::followSettings);
    }
    m_configStream = m_context->database().watchApiConfigs();
    m_configStream->listen(
        this,
        [this](const std::vector<ApiConfig> &configs) {
            // Stored first, so that savedConfigs() already returns the new list while the tab
            // updates.
            m_savedConfigs = configs;
            m_api->showSavedConfigs();
            refresh();
        },
        [this](const std::exception_ptr &error) { showFailure(QStringLiteral("Watching saved API configs"), error); });
    // The signals report only later changes; without this call a row loaded before the page opened
    // would leave the indicator showing.
    followSettings();
}

void SettingsPage::followSettings()
{
    // Without an auth controller the page behaves as signed out.
    const std::optional<User> user =
        m_context && m_context->auth ? m_context->auth->currentUser() : std::optional<User>();
    m_general->showSignedIn(user.has_value());
    m_general->account()->showUser(user);
    m_general->backup()->showUser(user);
    const AppSetting *current = row();
    m_stack->setCurrentIndex(current ? 1 : 0);
    // The title depends on row(), so it is set again whenever the row may have come or gone.
    retranslate();
    if (!current) {
        return;
    }
    fillOnce(*current);
    refresh();
}

void SettingsPage::fillOnce(const AppSetting &row)
{
    // A false return leaves the fields alone, which is how later notices spare what the user has
    // typed.
    if (!m_form.copyFromRow(row)) {
        return;
    }
    m_general->showFields();
    m_api->showKey();
    if (m_form.claimDeviceNameRead()) {
        // After the first frame: the page is drawn before the store is asked.
        QTimer::singleShot(0, this, &SettingsPage::readDeviceName);
    }
    m_general->loadVersionOnce();
}

void SettingsPage::refresh()
{
    const AppSetting *current = row();
    if (!current) {
        return;
    }
    m_general->refresh(*current);
    m_api->refresh(*current);
    // The URL is copied into the lambda because the optional is gone by the time the timer fires;
    // with the page as context, the call is dropped if the page is destroyed first.
    if (const std::optional<QString> baseUrl = m_form.takeKeyRead(*current)) {
        QTimer::singleShot(0, this, [this, url = *baseUrl] { readApiKey(url); });
    }
}

// Deferred because adopting the value ends in refresh(), which would re-enter itself if a picker
// reported from inside one.
void SettingsPage::reportCoercion(SettingsModelKind kind, const QString &value)
{
    QTimer::singleShot(0, this, [self = QPointer<SettingsPage>(this), kind, value] {
        if (self) {
            self->m_form.adoptModel(kind, value);
            self->refresh();
        }
    });
}

void SettingsPage::readDeviceName()
{
    if (!m_context) {
        return;
    }
    try {
        // A throw here skips showFields(), so the general tab keeps what it was showing.
        m_form.fillDeviceName(m_context->services()->deviceIdentity->readDeviceNameOrDefault());
    } catch (...) {
        showFailure(QStringLiteral("Reading the device name"), std::current_exception());
        return;
    }
    m_general->showFields();
}

void SettingsPage::readApiKey(const QString &baseUrl)
{
    if (!m_context) {
        return;
    }
    std::optional<QString> stored;
    try {
        stored = m_context->services()->secureStorage->readApiKeyForBaseUrl(baseUrl);
    } catch (...) {
        showFailure(QStringLiteral("Reading the API key"), std::current_exception());
        return;
    }
    // An empty result is passed on too, leaving the form to decide what a missing key means.
    m_form.fillApiKey(stored);
    m_api->showKey();
}

void SettingsPage::showMessage(const QString &text)
{
    SnackBar::show(this, text);
}

void SettingsPage::showFailure(const QString &what, std::exception_ptr error)
{
    const QString text = pageErrorText(error);
    qCWarning(lcPages).noquote() << what << "failed:" << text;
    showMessage(text);
}

void SettingsPage::retranslate()
{
    // The title stays blank while the loading page is up.
    m_bar->setTitle(row() ? tr("Settings") : QString());
    m_tabs->setTabText(0, tr("General"));
    m_tabs->setTabText(1, tr("APIs"));
}

} // namespace corvida
