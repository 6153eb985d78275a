// What the executables load at their start: the application leaves the
// libraries only its modules use (audio, the math engine) to the modules, and
// the server loads nothing of the desktop.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>

namespace {

// The shared libraries the dynamic loader maps for `executable`.
QString loadedLibraries(const QString &executable)
{
    QProcess ldd;
    ldd.start(QStringLiteral("ldd"), {executable});
    EXPECT_TRUE(ldd.waitForFinished(30000));
    EXPECT_EQ(ldd.exitCode(), 0) << ldd.readAllStandardError().toStdString();
    return QString::fromLocal8Bit(ldd.readAllStandardOutput());
}

TEST(LinkedLibraries, TheAppAndTheServerLoadOnlyWhatTheirStartNeeds)
{
    const struct {
        const char *executable;
        QStringList absent;
        QStringList present;
    } cases[] = {
        {CORVIDA_APP_EXECUTABLE,
         {QStringLiteral("libQt6Multimedia"), QStringLiteral("libQt6Qml"), QStringLiteral("libpulse")},
         {QStringLiteral("libQt6Widgets")}},
        {CORVIDA_SERVER_EXECUTABLE,
         {QStringLiteral("libQt6Gui"), QStringLiteral("libQt6Widgets"), QStringLiteral("libQt6DBus"),
          QStringLiteral("libQt6Multimedia"), QStringLiteral("libQt6Qml"), QStringLiteral("keychain")},
         {QStringLiteral("libQt6Core")}},
    };
    for (const auto &c : cases) {
        const QString libraries = loadedLibraries(QString::fromLocal8Bit(c.executable));
        for (const QString &name : c.absent) {
            EXPECT_FALSE(libraries.contains(name)) << c.executable << " loads " << name.toStdString();
        }
        for (const QString &name : c.present) {
            EXPECT_TRUE(libraries.contains(name)) << c.executable << " lacks " << name.toStdString();
        }
    }
}

} // namespace
