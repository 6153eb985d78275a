#include "app/restart_widget.h"

#include "app/corvida_app.h"
#include "common/async.h"
#include "common/errors.h"
#include "security/log_crypto_service.h"
#include "services/device/screen_lock_service.h"
#include "platform/protected_store.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_quit_flow.h"
#include "ui/shell/theme.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace corvida {

BootstrapShell::BootstrapShell(const QString &message, const std::optional<QString> &detail, bool showProgress,
                               QWidget *parent)
    : QWidget(parent)
    , m_column(nullptr)
    , m_message(new QLabel())
    , m_detail(new QLabel())
    , m_progress(new QProgressBar())
{
    setObjectName(QStringLiteral("bootstrap_shell"));
    const CorvidaTheme theme = buildCorvidaTheme();
    setAutoFillBackground(true);
    setPalette(theme.palette);
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));

    auto *bar = new AppBar();
    bar->setTitle(QStringLiteral("Corvida"));
    bar->setActions(buildAppBarActionsWithClose(this, nullptr));

    auto *card = new QFrame();
    card->setObjectName(QStringLiteral("bootstrap_card"));
    card->setFrameShape(QFrame::StyledPanel);
    card->setAutoFillBackground(true);
    card->setBackgroundRole(QPalette::Base);
    // As wide as 420 pixels allow, so an error text wraps as little as it can.
    card->setMaximumWidth(420);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *column = new QVBoxLayout(card);
    m_column = column;
    column->setContentsMargins(24, 24, 24, 24);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setFont(theme.titleMedium);
    m_message->setText(message);
    m_message->setWordWrap(true);
    column->addWidget(m_message);
    const QString shownDetail = detail.value_or(QString()).trimmed();
    m_detail->setTextFormat(Qt::PlainText);
    m_detail->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_detail->setWordWrap(true);
    m_detail->setText(shownDetail);
    column->addWidget(m_detail);
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    column->addWidget(m_progress);
    // Hidden or shown once inside the card: shown before, each would open a
    // window of its own for a moment.
    m_detail->setVisible(!shownDetail.isEmpty());
    m_progress->setVisible(showProgress);

    auto *row = new QHBoxLayout();
    row->addStretch(1);
    row->addWidget(card, 100);
    row->addStretch(1);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(bar);
    layout->addStretch(1);
    layout->addLayout(row);
    layout->addStretch(1);
}

QString BootstrapShell::message() const
{
    return m_message->text();
}

QString BootstrapShell::detail() const
{
    return m_detail->isVisibleTo(this) ? m_detail->text() : QString();
}

bool BootstrapShell::showsProgress() const
{
    return m_progress->isVisibleTo(this);
}

BootstrapShell *BootstrapShell::keyringUnavailable(const QString &detail, std::function<void()> retry)
{
    auto *shell = new BootstrapShell(
        QStringLiteral("Corvida keeps your sign-in and API keys encrypted under a key held in your login "
                       "keyring; create or unlock the keyring, then choose Try again."),
        detail, false);
    shell->offerRetry(std::move(retry));
    return shell;
}

void BootstrapShell::offerRetry(std::function<void()> retry)
{
    m_retry = new QPushButton(QStringLiteral("Try again"));
    m_retry->setObjectName(QStringLiteral("bootstrap_retry"));
    m_retry->setDefault(true);
    m_quit = new QPushButton(QStringLiteral("Quit"));
    m_quit->setObjectName(QStringLiteral("bootstrap_quit"));
    connect(m_retry, &QPushButton::clicked, this, [retry = std::move(retry)] { retry(); });
    connect(m_quit, &QPushButton::clicked, this,
            [this] { runDetached(AppQuitFlow::quit(this, nullptr), QStringLiteral("Quitting")); });
    auto *buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(m_quit);
    buttons->addWidget(m_retry);
    m_column->addSpacing(8);
    m_column->addLayout(buttons);
}

AppBootstrap::AppBootstrap(BootstrapOptions options, QWidget *parent)
    : QWidget(parent)
    , m_options(std::move(options))
    , m_stack(new QStackedLayout(this))
{
    setObjectName(QStringLiteral("app_bootstrap"));
    if (!m_options.createServices) {
        m_options.createServices = [] { return AppServices::create(); };
    }
    if (!m_options.createApp) {
        m_options.createApp = [](std::shared_ptr<AppServices> services) -> QWidget * {
            return new CorvidaApp(std::move(services));
        };
    }
    showContent(new BootstrapShell(QStringLiteral("Starting Corvida..."), std::nullopt, true));
    // The first step starts once the start-up screen has been drawn (or at
    // the next turn of the event loop when it is not shown), so the screen
    // appears before any work even when every step completes without waiting.
    shell()->installEventFilter(this);
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!isVisible()) {
                start();
            }
        },
        Qt::QueuedConnection);
}

bool AppBootstrap::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Paint && watched == shell()) {
        watched->removeEventFilter(this);
        QMetaObject::invokeMethod(this, &AppBootstrap::start, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

void AppBootstrap::start()
{
    if (m_started) {
        return;
    }
    m_started = true;
    runDetached(run(m_options.createServices), QStringLiteral("Starting the application"));
}

void AppBootstrap::retry()
{
    showContent(new BootstrapShell(QStringLiteral("Starting Corvida..."), std::nullopt, true));
    runDetached(run(m_options.createServices), QStringLiteral("Starting the application again"));
}

BootstrapShell *AppBootstrap::shell() const
{
    return qobject_cast<BootstrapShell *>(m_stack->currentWidget());
}

QCoro::Task<void> AppBootstrap::run(std::function<QCoro::Task<std::shared_ptr<AppServices>>()> create)
{
    QPointer<AppBootstrap> self(this);
    std::shared_ptr<AppServices> services;
    QString failure;
    bool keyringUnavailable = false;
    try {
        QCoro::Task<std::shared_ptr<AppServices>> creating = create();
        services = co_await std::move(creating);
    } catch (const ProtectedStoreUnavailable &error) {
        keyringUnavailable = true;
        failure = errorText(error);
    } catch (const std::exception &error) {
        failure = errorText(error);
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    // A restart may have thrown this bootstrap away meanwhile.
    if (!self) {
        co_return;
    }
    if (services) {
        self->m_services = services;
        self->m_app = self->m_options.createApp(std::move(services));
        self->showContent(self->m_app);
    } else if (keyringUnavailable) {
        BootstrapShell *explanation = BootstrapShell::keyringUnavailable(failure, [self] {
            if (self) {
                self->retry();
            }
        });
        self->showContent(explanation);
    } else {
        self->showContent(new BootstrapShell(QStringLiteral("Failed to start app."), failure, false));
    }
    emit self->finished();
}

void AppBootstrap::showContent(QWidget *content)
{
    QWidget *old = m_stack->currentWidget();
    m_stack->addWidget(content);
    m_stack->setCurrentWidget(content);
    if (old) {
        m_stack->removeWidget(old);
        old->deleteLater();
    }
}

RestartWidget::RestartWidget(Options options, QWidget *parent)
    : QWidget(parent)
    , m_options(std::move(options))
{
    setObjectName(QStringLiteral("restart_widget"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    restart();
}

void RestartWidget::restartApp(QWidget *context)
{
    for (QWidget *at = context; at; at = at->parentWidget()) {
        if (auto *root = qobject_cast<RestartWidget *>(at)) {
            // The new tree starts signed out: nothing of the old user's
            // lock-down or log access may outlive it.
            ScreenLockService &screenLock =
                root->m_options.screenLock ? *root->m_options.screenLock : ScreenLockService::instance();
            runDetached(screenLock.stop(), QStringLiteral("Ending the study-mode lock-down for a restart"));
            LogCryptoService::instance().clear();
            root->restart();
            return;
        }
    }
}

void RestartWidget::restart()
{
    AppBootstrap *old = m_bootstrap;
    m_bootstrap = new AppBootstrap(m_options.bootstrap, this);
    layout()->addWidget(m_bootstrap);
    if (old) {
        layout()->removeWidget(old);
        old->hide();
        old->deleteLater();
    }
}

} // namespace corvida
