/*
 * Lists the account's registered devices and lets the user delete them one at a time. The first
 * show event creates the API client and queues a load; F5 and the pull area's callback start
 * further ones. load() records its progress in m_loading, m_loadError and m_devices, and render()
 * derives everything visible from those three. Both load() and deleteDevice() are coroutines that
 * check, before touching the page after a server call, that it still exists and is shown. Deleting
 * the device in use leads to a logout and back through the navigator's pages, while deleting
 * another one reloads the list.
 */
#include "ui/pages/account_devices_page.h"

#include "common/errors.h"
#include "services/client/marketplace_api_service.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "ui/pages/settings_widgets.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/shell/app_quit_flow.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/theme.h"
#include "ui/widgets/app_icons.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/page_layout.h"
#include "ui/widgets/page_snack_bar.h"
#include "ui/widgets/page_task.h"
#include "ui/widgets/pull_scroll_area.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>

namespace corvida {

// Status, last-seen, platform and time zone come in that order. A version made only of spaces
// trims to empty and is left out, so the line does not end in a bare separator.
QString deviceSubtitle(const AccountDeviceSummary &device)
{
    QStringList parts;
    parts << (device.online ? QStringLiteral("Online") : QStringLiteral("Offline"));
    parts << lastSeenLabel(device.lastSeenAt);
    parts << device.platform;
    parts << timeZoneLabel(device.timezoneName, device.timezoneOffsetMinutes);
    if (const QString version = device.appVersion.trimmed(); !version.isEmpty()) {
        parts << version;
    }
    return parts.join(QStringLiteral(" • "));
}

// The child widgets are created without a parent and get one when the body adds them to a layout
// or to the scroll area. m_column stays null until the content widget exists.
AccountDevicesPage::AccountDevicesPage(AppContext &context, QWidget *parent)
    : QWidget(parent)
    , m_context(&context)
    , m_bar(new AppBar())
    , m_area(new PullScrollArea([this] { startLoad(QStringLiteral("Refreshing the registered devices")); }))
    , m_progress(new QProgressBar())
    , m_errorText(plainTextLabel(QStringLiteral("devices_load_error")))
    , m_guidance(plainTextLabel(QStringLiteral("devices_guidance")))
    , m_column(nullptr)
{
    setObjectName(QStringLiteral("AccountDevicesPage"));
    // Keys typed anywhere on the page reach it (F5).
    setFocusPolicy(Qt::StrongFocus);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_bar->setTitle(QStringLiteral("Registered Devices"));
    m_bar->setBackButtonVisible(true);
    layout->addWidget(m_bar);

    auto *content = new QWidget();
    content->setObjectName(QStringLiteral("devices_list"));
    m_column = new QVBoxLayout(content);
    m_column->setContentsMargins(16, 16, 16, 16);
    m_column->setSpacing(8);
    m_progress->setObjectName(QStringLiteral("devices_loading"));
    // An empty range makes the bar a busy indicator, since the length of the request is not known.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(160, 8);
    // Centred in the view while it is the only thing shown.
    m_progressHolder = new QWidget();
    auto *centre = new QVBoxLayout(m_progressHolder);
    centre->addStretch(1);
    centre->addWidget(m_progress, 0, Qt::AlignHCenter);
    centre->addStretch(1);
    // The holder and the filler below have the same stretch, and render() shows only one of them
    // at a time, so the visible one takes the spare height.
    m_column->addWidget(m_progressHolder, 1);
    setErrorColour(m_errorText, true);
    m_column->addWidget(m_errorText);
    m_column->addWidget(m_guidance);
    // Keeps the list at the top; gone while the indicator is centred.
    m_filler = new QWidget();
    m_filler->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    m_column->addWidget(m_filler, 1);
    m_area->setObjectName(QStringLiteral("devices_scroll_area"));
    m_area->setWidgetResizable(true);
    m_area->setFrameShape(QFrame::NoFrame);
    m_area->setWidget(content);
    layout->addWidget(m_area, 1);
    // Sets the visibility of each part before the first show, from the members' initial values.
    render();
}

AccountDevicesPage::~AccountDevicesPage() = default;

// Only the first Show initialises, and it is still passed on to QWidget. A plain F5 is consumed
// here; with a modifier, such as Ctrl+F5, it goes on as an ordinary key.
bool AccountDevicesPage::event(QEvent *event)
{
    if (event->type() == QEvent::Show && !m_initialised) {
        initialise();
    } else if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_F5 && key->modifiers() == Qt::NoModifier) {
            startLoad(QStringLiteral("Refreshing the registered devices"));
            return true;
        }
    }
    return QWidget::event(event);
}

void AccountDevicesPage::initialise()
{
    m_initialised = true;
    // Takes the focus only if no widget inside the page has claimed it, so that F5 works without a
    // click first.
    if (!focusWidget()) {
        setFocus();
    }
    // Without a context m_api stays null, and load() and deleteDevice() report that as an error.
    if (AppContext *context = m_context) {
        m_api = std::make_shared<MarketplaceApiService>(context->services()->secureStorage);
    }
    // After the first frame: the page is drawn before the server is asked.
    QTimer::singleShot(0, this, [this] { startLoad(QStringLiteral("Loading the registered devices")); });
}

bool AccountDevicesPage::shown() const
{
    return PageNavigator::isShown(this);
}

// A QCoro task starts at once, so load() has already run up to its first real wait, showing the
// indicator, when startPageTask() receives it.
void AccountDevicesPage::startLoad(const QString &what)
{
    startPageTask(this, load(), what, [self = QPointer<AccountDevicesPage>(this)](const QString &text) {
        if (self) {
            SnackBar::show(self, text);
        }
    });
}

QCoro::Task<void> AccountDevicesPage::load()
{
    QPointer<AccountDevicesPage> self(this);
    // A refresh of a page that is not shown changes no state and sends nothing.
    if (!shown()) {
        co_return;
    }
    m_loading = true;
    m_loadError.reset();
    render();
    // This copy keeps the service alive until the request ends, even if the page is destroyed
    // meanwhile.
    const std::shared_ptr<MarketplaceApiService> api = m_api;
    try {
        if (!api) {
            // Thrown inside the try so that a missing service takes the same path as a failed
            // request: logged, then shown on the page with the indicator gone.
            throw StateError(QStringLiteral("The page is not attached to the application."));
        }
        QCoro::Task<std::vector<AccountDeviceSummary>> listing = api->listAccountDevices();
        std::vector<AccountDeviceSummary> devices = co_await std::move(listing);
        if (!self || !self->shown()) {
            co_return;
        }
        m_devices = std::move(devices);
        m_loading = false;
        render();
    } catch (...) {
        // The text is made and logged before the page is checked, so a failure is recorded even
        // when the page has gone.
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Loading the registered devices failed:" << text;
        if (self && self->shown()) {
            // m_devices keeps the earlier list, but render() shows no cards while an error is set.
            m_loadError = text;
            m_loading = false;
            render();
        }
    }
}

// Asks for confirmation, passes the PIN gate if the row is the current device, sends the deletion,
// then logs out or reloads. The device is taken by value because a reload during one of the waits
// replaces m_devices.
QCoro::Task<void> AccountDevicesPage::deleteDevice(AccountDeviceSummary device)
{
    QPointer<AccountDevicesPage> self(this);
    if (!shown()) {
        co_return;
    }
    const QString question =
        QStringLiteral("Delete \"") + device.deviceName +
        (device.isCurrent ? QStringLiteral("\"? This device will be signed out immediately.")
                          : QStringLiteral("\" from your registered devices?"));
    QCoro::Task<bool> asking = confirmDialog(this, {.name = "delete_device_dialog"_dialog,
                                                    .title = QStringLiteral("Delete device"),
                                                    .text = question,
                                                    .cancelText = QStringLiteral("Cancel"),
                                                    .confirmText = QStringLiteral("Delete")});
    const bool confirmed = co_await std::move(asking);
    if (!confirmed || !self || !self->shown()) {
        co_return;
    }
    // Deleting the current device signs it out, so the gate has to be passed before the request is
    // sent; afterwards it would be too late to refuse.
    if (device.isCurrent) {
        QCoro::Task<bool> gate = AppQuitFlow::confirmTeacherPinIfRequired(this, m_context);
        const bool passed = co_await std::move(gate);
        if (!passed || !self || !self->shown()) {
            co_return;
        }
    }
    const std::shared_ptr<MarketplaceApiService> api = m_api;
    try {
        if (!api) {
            throw StateError(QStringLiteral("The page is not attached to the application."));
        }
        QCoro::Task<DeleteAccountDeviceResult> deleting = api->deleteAccountDevice(device.deviceKey);
        const DeleteAccountDeviceResult result = co_await std::move(deleting);
        if (!self || !self->shown()) {
            co_return;
        }
        // The server's answer decides here, while the PIN gate above could only go by the row's
        // own flag.
        if (result.deletedCurrentDevice) {
            // The server voided this sign-in, whichever row the page showed it as.
            AppContext *context = m_context;
            const QPointer<AuthController> auth = context ? context->auth : nullptr;
            if (auth) {
                QCoro::Task<void> leaving = auth->logout();
                co_await std::move(leaving);
            }
            // The logout emits changed(), and a listener may have closed this page by now.
            if (self && self->shown()) {
                if (PageNavigator *navigator = PageNavigator::of(self)) {
                    // Pops until the navigator refuses. This page may be among those popped, so
                    // none of its members are used afterwards.
                    while (navigator->pop()) {
                    }
                }
            }
            co_return;
        }
        SnackBar::show(this, QStringLiteral("Device deleted."));
        // load() handles its own request failures, so a failed reload shows as the page's error
        // text and is not reported as a failed deletion.
        QCoro::Task<void> reloading = load();
        co_await std::move(reloading);
    } catch (...) {
        // Reached by a failed request or a failed logout. The list on the page stays as it was,
        // and only a snack bar tells of the failure.
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Deleting a registered device failed:" << text;
        if (self && self->shown()) {
            SnackBar::show(self, text);
        }
    }
}

// One of three states is visible: the indicator, the error text, or the guidance with the cards.
// Loading wins over an error. The cards are rebuilt on every call, so no card has to be updated in
// place.
void AccountDevicesPage::render()
{
    const bool listed = !m_loading && !m_loadError;
    m_progressHolder->setVisible(m_loading);
    m_filler->setVisible(!m_loading);
    m_errorText->setVisible(!m_loading && m_loadError.has_value());
    m_errorText->setText(m_loadError.value_or(QString()));
    m_guidance->setVisible(listed);
    if (m_cards) {
        // A card's button may be what led here: it goes after its event.
        m_cards->hide();
        // Deletion waits for the event loop, which is why the cards are hidden first: otherwise
        // old and new ones would be laid out together. Clearing the pointer keeps the next call
        // from touching them again.
        m_cards->deleteLater();
        m_cards = nullptr;
    }
    if (!listed) {
        return;
    }
    // With two devices both buttons work; with one, its button is disabled and the guidance says
    // why.
    const bool deletable = m_devices.size() > 1;
    m_guidance->setText(deletable ? QStringLiteral("Delete old devices you no longer use. Deleting this device signs "
                                                   "it out immediately.")
                                  : QStringLiteral("You cannot delete the last registered device."));
    m_cards = new QWidget();
    m_cards->setObjectName(QStringLiteral("device_cards"));
    auto *cards = new QVBoxLayout(m_cards);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(8);
    for (const AccountDeviceSummary &device : m_devices) {
        cards->addWidget(buildCard(device, deletable));
    }
    // Under the guidance, above the filler.
    m_column->insertWidget(m_column->indexOf(m_guidance) + 1, m_cards);
}

// Returns a card without a parent; the layout it is added to in render() gives it one.
QWidget *AccountDevicesPage::buildCard(const AccountDeviceSummary &device, bool deletable)
{
    auto *card = new QFrame();
    card->setObjectName(QStringLiteral("device_card"));
    card->setProperty("deviceKey", device.deviceKey);
    card->setFrameShape(QFrame::StyledPanel);
    // Without this the Base role set next would not be painted behind the card's contents.
    card->setAutoFillBackground(true);
    card->setBackgroundRole(QPalette::Base);
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(16, 10, 8, 10);
    row->setSpacing(12);

    auto *status = new QLabel();
    status->setObjectName(QStringLiteral("device_status_icon"));
    status->setProperty("online", device.online);
    status->setPixmap(onlineStatusIcon(device.online));
    row->addWidget(status, 0, Qt::AlignVCenter);

    auto *texts = new QVBoxLayout();
    texts->setSpacing(2);
    QLabel *title = plainTextLabel(QStringLiteral("device_title"));
    title->setText(device.deviceName + (device.isCurrent ? QStringLiteral(" (Current)") : QString()));
    QLabel *subtitle = plainTextLabel(QStringLiteral("device_subtitle"));
    subtitle->setText(deviceSubtitle(device));
    subtitle->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(title);
    texts->addWidget(subtitle);
    row->addLayout(texts, 1);

    auto *remove = new QToolButton();
    remove->setObjectName(QStringLiteral("delete_device_button"));
    remove->setIcon(appIcon(AppIcon::Delete, themeColors().onSurfaceVariant));
    remove->setIconSize(QSize(22, 22));
    remove->setAutoRaise(true);
    // A disabled button emits no clicked(), so deleting the last device cannot be started from its
    // card.
    remove->setEnabled(deletable);
    remove->setToolTip(deletable ? QStringLiteral("Delete device") : QStringLiteral("Cannot delete last device"));
    // The device is copied into the handler, since the list element it came from is gone once a
    // reload replaces m_devices.
    connect(remove, &QToolButton::clicked, this, [self = QPointer<AccountDevicesPage>(this), device] {
        if (self) {
            // The confirmation and the PIN gate lie outside the try in deleteDevice(), so an
            // exception from them leaves through this task. The page may be gone by then, hence
            // the second check.
            startPageTask(self, self->deleteDevice(device), QStringLiteral("Deleting a registered device"),
                          [self](const QString &text) {
                              if (self) {
                                  SnackBar::show(self, text);
                              }
                          });
        }
    });
    row->addWidget(remove, 0, Qt::AlignVCenter);
    return card;
}

} // namespace corvida
