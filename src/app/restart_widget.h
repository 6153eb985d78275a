#pragma once

// The root of the widget tree and the application's main window. It shows an
// AppBootstrap, which builds the services once behind the start-up screen and
// then shows the app widget; restartApp throws the whole tree away and starts
// a new bootstrap (after a database restore).

#include "state/app_services.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;
class QProgressBar;
class QStackedLayout;

namespace corvida {

class CorvidaApp;
class ScreenLockService;

// The start-up and failure screen: an app of its own, English only, with no
// localisation, context or controllers of the app widget.
class BootstrapShell : public QWidget {
    Q_OBJECT

public:
    BootstrapShell(const QString &message, const std::optional<QString> &detail, bool showProgress,
                   QWidget *parent = nullptr);

    QString message() const;
    // The trimmed detail, "" when none is shown.
    QString detail() const;
    bool showsProgress() const;
    // What the login keyring is for, the store's error, "Try again" and "Quit".
    static BootstrapShell *keyringUnavailable(const QString &detail, std::function<void()> retry);
    // Adds "Try again" (runs `retry`) and "Quit" under the texts.
    void offerRetry(std::function<void()> retry);
    QPushButton *retryButton() const { return m_retry; }
    QPushButton *quitButton() const { return m_quit; }

private:
    QVBoxLayout *m_column;
    QPushButton *m_retry = nullptr;
    QPushButton *m_quit = nullptr;
    QLabel *m_message;
    QLabel *m_detail;
    QProgressBar *m_progress;
};

struct BootstrapOptions {
    // Builds the services; default AppServices::create().
    std::function<QCoro::Task<std::shared_ptr<AppServices>>()> createServices{};
    // Makes the app widget; default a plain CorvidaApp over the services.
    std::function<QWidget *(std::shared_ptr<AppServices> services)> createApp{};
};

// Runs createServices, showing "Starting Corvida..." until it finishes, then
// the app widget or "Failed to start app." with the error's text. When only
// the system keyring could not be asked, it explains what the keyring is for
// and offers "Try again" (creates the services again, so the Secret Service is
// asked again) and "Quit"; the protected store is left as it is.
class AppBootstrap : public QWidget {
    Q_OBJECT

public:
    explicit AppBootstrap(BootstrapOptions options, QWidget *parent = nullptr);

    // The start-up screen while it is shown, else none.
    BootstrapShell *shell() const;
    // The app widget once the services exist, else none.
    QWidget *app() const { return m_app; }
    // The services this bootstrap built, while anything still holds them.
    std::shared_ptr<AppServices> services() const { return m_services.lock(); }

signals:
    void finished();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void start();
    void retry();
    QCoro::Task<void> run(std::function<QCoro::Task<std::shared_ptr<AppServices>>()> create);
    void showContent(QWidget *content);

    BootstrapOptions m_options;
    QStackedLayout *m_stack;
    QWidget *m_app = nullptr;
    std::weak_ptr<AppServices> m_services;
    bool m_started = false;
};

struct RestartOptions {
    BootstrapOptions bootstrap{};
    // The lock-down ended before a restart; default the process-wide one.
    ScreenLockService *screenLock = nullptr;
};

class RestartWidget : public QWidget {
    Q_OBJECT

public:
    using Options = RestartOptions;

    explicit RestartWidget(Options options = {}, QWidget *parent = nullptr);

    AppBootstrap *bootstrap() const { return m_bootstrap; }

    // Finds the RestartWidget above `context` and starts over: the
    // lock-down and the log key of the signed-out session end first, then a
    // new bootstrap replaces the old tree. Nothing happens without one.
    static void restartApp(QWidget *context);

private:
    void restart();

    Options m_options;
    AppBootstrap *m_bootstrap = nullptr;
};

} // namespace corvida
