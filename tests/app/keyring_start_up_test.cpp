#include "app/restart_widget.h"
#include "common/file_io.h"
#include "platform/file_protected_store.h"
#include "support/app_services_options.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvida;

// Start-up against a real gnome-keyring that is missing, locked or refuses to
// be created. Each case needs a Secret Service of its own, so each runs in a
// private session bus: a shell script there brings the keyring into the
// case's state and runs this binary's KeyringStartUpPhase test for each step.

namespace {

const QString kService = QStringLiteral("Corvida tests");
const QString kEntry = QStringLiteral("secure_store_key");

QString env(const char *name)
{
    return qEnvironmentVariable(name);
}

QString storePath()
{
    return QDir(env("CORVIDA_KEYRING_DIR")).filePath(QStringLiteral("secure_store.enc"));
}

QString seededPath()
{
    return storePath() + QStringLiteral(".seeded");
}

std::shared_ptr<FileProtectedStore> realStore()
{
    return std::make_shared<FileProtectedStore>(std::make_shared<KeyringKeySource>(kService, kEntry), storePath());
}

void expectStoreUntouched()
{
    if (QFile::exists(seededPath())) {
        EXPECT_EQ(readFileBytes(storePath()), readFileBytes(seededPath()));
    } else {
        EXPECT_FALSE(QFile::exists(storePath()));
    }
    EXPECT_FALSE(QFile::exists(FileProtectedStore::setAsidePath(storePath())));
}

BootstrapShell *waitForExplanation(AppBootstrap &bootstrap)
{
    const bool shown = test::waitUntil(
        [&] {
            BootstrapShell *shell = bootstrap.shell();
            return shell && shell->retryButton();
        },
        60000);
    return shown ? bootstrap.shell() : nullptr;
}

// One step of a case; does nothing outside a case's private bus.
TEST(KeyringStartUpPhase, Run)
{
    const QString phase = env("CORVIDA_KEYRING_PHASE");
    if (phase.isEmpty()) {
        GTEST_SKIP() << "Run by KeyringStartUp inside a private session bus.";
    }
    if (phase == QStringLiteral("seed")) {
        auto store = realStore();
        test::run(store->open());
        store->write(QStringLiteral("auth_access_token"), QStringLiteral("token-1"));
        ASSERT_TRUE(QFile::copy(storePath(), seededPath()));
    } else if (phase == QStringLiteral("start")) {
        test::FakeAudioBackend audio;
        BootstrapOptions options;
        options.createServices = [&audio] {
            return AppServices::create(test::appServicesOptions(
                realStore(), QDir(env("CORVIDA_KEYRING_DIR")).filePath(QStringLiteral("app.db")), audio));
        };
        options.createApp = [](std::shared_ptr<AppServices>) { return new QWidget(); };
        AppBootstrap bootstrap(options);
        bootstrap.show();
        BootstrapShell *shell = waitForExplanation(bootstrap);
        ASSERT_NE(shell, nullptr) << "the start-up ended elsewhere";
        EXPECT_TRUE(shell->message().contains(QStringLiteral("keyring"))) << shell->message().toStdString();
        EXPECT_TRUE(shell->detail().startsWith(QStringLiteral("The system keyring is not available")))
            << shell->detail().toStdString();
        EXPECT_EQ(shell->quitButton()->text(), QStringLiteral("Quit"));
        expectStoreUntouched();
        // Asked again, still refused: the explanation comes back, the store stays.
        shell->retryButton()->click();
        ASSERT_TRUE(test::waitUntil([&] { return bootstrap.shell() != shell; }, 60000));
        ASSERT_NE(waitForExplanation(bootstrap), nullptr);
        EXPECT_EQ(bootstrap.app(), nullptr);
        expectStoreUntouched();
    } else if (phase == QStringLiteral("verify")) {
        expectStoreUntouched();
        if (QFile::exists(seededPath())) {
            auto store = realStore();
            test::run(store->open());
            EXPECT_EQ(store->read(QStringLiteral("auth_access_token")), QStringLiteral("token-1"));
        }
    } else {
        FAIL() << "unknown phase " << phase.toStdString();
    }
}

// The keyring's state between the steps, in bash inside the private bus.
const char *const kScript = R"(
set -u
export HOME="$CORVIDA_KEYRING_DIR/home"
mkdir -p "$HOME"
export XDG_DATA_HOME="$HOME/.local/share"
keyrings="$XDG_DATA_HOME/keyrings"
step() { CORVIDA_KEYRING_PHASE=$1 "$CORVIDA_TEST_BINARY" --gtest_filter=KeyringStartUpPhase.Run >"$CORVIDA_KEYRING_DIR/$1.log" 2>&1 || { cat "$CORVIDA_KEYRING_DIR/$1.log"; exit 1; }; }
unlocked() { echo "" | gnome-keyring-daemon --replace --unlock --components=secrets >/dev/null 2>&1; sleep 0.3; }
case "$CORVIDA_KEYRING_CASE" in
missing)
  unlocked; step seed
  mv "$keyrings/login.keyring" "$CORVIDA_KEYRING_DIR/"
  gnome-keyring-daemon --replace --components=secrets </dev/null >/dev/null 2>&1; sleep 0.3
  step start
  mv "$CORVIDA_KEYRING_DIR/login.keyring" "$keyrings/"
  unlocked; step verify ;;
locked)
  unlocked; step seed
  gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets \
    -m org.freedesktop.Secret.Service.Lock "[objectpath '/org/freedesktop/secrets/collection/login']" >/dev/null
  step start
  unlocked; step verify ;;
dismissed)
  # No login keyring yet: creating one asks for a prompt nobody answers.
  gnome-keyring-daemon --start --components=secrets </dev/null >/dev/null 2>&1; sleep 0.3
  step start
  step verify ;;
esac
)";

TEST(KeyringStartUp, AMissingLockedOrRefusedKeyringLeavesTheStoreAndOffersTryAgain)
{
    if (QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("dbus-run-session")).isEmpty()) {
        GTEST_SKIP() << "Needs gnome-keyring-daemon and dbus-run-session.";
    }
    for (const QString &keyringCase : {QStringLiteral("missing"), QStringLiteral("locked"), QStringLiteral("dismissed")}) {
        SCOPED_TRACE(keyringCase.toStdString());
        QTemporaryDir dir;
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("CORVIDA_KEYRING_DIR"), dir.path());
        environment.insert(QStringLiteral("CORVIDA_KEYRING_CASE"), keyringCase);
        environment.insert(QStringLiteral("CORVIDA_TEST_BINARY"), QCoreApplication::applicationFilePath());
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("dbus-run-session"),
                      {QStringLiteral("--"), QStringLiteral("bash"), QStringLiteral("-c"), QString::fromUtf8(kScript)});
        ASSERT_TRUE(process.waitForFinished(240000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAll().toStdString();
    }
}

} // namespace
