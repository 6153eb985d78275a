/*
 * Checks how a device gets a lasting key, a name and a snapshot of its local time. The key lives
 * in the protected store and in a backup file, and either one can restore the other. Host name,
 * clock and zone come in through replaceable readers, so the tests fix them and do not depend on
 * the machine. The service is rebuilt over the same storage where a test needs to show that the
 * values outlast one instance.
 */
#include "services/device/device_identity_service.h"

#include "common/file_io.h"
#include "services/device/app_version_service.h"
#include "support/protected_store_doubles.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace corvida;

namespace {

class DeviceIdentityTest : public ::testing::Test {
protected:
    test::OpenedSecureStorage storage = test::makeOpenedSecureStorage();
    // Written out by hand so that the first test can compare it with the path the service picks by
    // default.
    QString backup = test::testRoot() + QStringLiteral("/data/device_identity/auth_device_key.txt");

    DeviceIdentityService service(std::function<QString()> hostName = [] { return QStringLiteral("lab-host"); })
    {
        // Starts from the system readers and replaces the host name alone.
        DeviceIdentityReaders readers = DeviceIdentityReaders::system();
        readers.hostName = std::move(hostName);
        return DeviceIdentityService(storage.service, std::move(readers));
    }

    // Reads the store without the service, because asking the service for the key could create or
    // restore it.
    std::optional<QString> storedKey() const { return storage.service->readAuthDeviceKey(); }

    // Bytes are written as given, so a test can put blanks and odd line ends in the backup.
    void writeBackup(const QByteArray &content) const
    {
        QDir().mkpath(QFileInfo(backup).absolutePath());
        QFile file(backup);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
};

TEST_F(DeviceIdentityTest, FirstKeyIsAUuidV4KeptInTheStoreAndTheBackup)
{
    EXPECT_EQ(DeviceIdentityService::defaultDeviceKeyBackupFile(), backup);
    DeviceIdentityService identity = service();
    const QString key = identity.snapshot().deviceKey;
    // The pattern fixes the version digit to 4 and the variant digit to 8, 9, a or b, as a random
    // UUID requires.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                    .match(key)
                    .hasMatch())
        << key.toStdString();
    EXPECT_EQ(storedKey(), key);
    // The file ends with a line feed that is not part of the key.
    EXPECT_EQ(readFileBytes(backup), (key + QLatin1Char('\n')).toUtf8());
    EXPECT_EQ(identity.snapshot().deviceKey, key);

    // The store is emptied (a reset at start-up): the backup brings the key back.
    storage.store->removeAll();
    EXPECT_EQ(identity.ensureDeviceKey(), key);
    EXPECT_EQ(storedKey(), key);
}

TEST_F(DeviceIdentityTest, KeysAreTrimmedAndCutTo128Characters)
{
    const QString longKey = QString(150, QLatin1Char('k'));
    storage.service->writeAuthDeviceKey(longKey);
    // The key of 150 characters is cut when it is read. The backup receives the cut form, while
    // the stored value stays as it was.
    EXPECT_EQ(service().ensureDeviceKey(), longKey.left(128));
    EXPECT_EQ(readFileBytes(backup), longKey.left(128).toUtf8() + '\n');
    EXPECT_EQ(storedKey(), longKey);

    storage.store->removeAll();
    writeBackup("  device-from-backup \r\n\r\n");
    EXPECT_EQ(service().ensureDeviceKey(), QStringLiteral("device-from-backup"));
    // The restored key goes into the store already trimmed, and the backup that supplied it is not
    // rewritten.
    EXPECT_EQ(storedKey(), QStringLiteral("device-from-backup"));
    EXPECT_EQ(readFileBytes(backup), QByteArray("  device-from-backup \r\n\r\n"));
}

TEST_F(DeviceIdentityTest, BlankDeviceNameFallsBackToTheHostNameThenThePlatform)
{
    // hostName is a function and not a text, so that a case can throw from it.
    struct Case {
        const char *name;
        QString typed;
        std::function<QString()> hostName;
        QString stored;
    };
    const std::vector<Case> cases{
        {"typed name", QStringLiteral(" Lab PC "), [] { return QStringLiteral("host"); }, QStringLiteral("Lab PC")},
        {"blank, host name", QStringLiteral("   "), [] { return QStringLiteral(" lab-host\n"); }, QStringLiteral("lab-host")},
        {"blank, empty host", QStringLiteral(""), [] { return QStringLiteral("  "); }, QStringLiteral("linux")},
        {"blank, host unreadable", QStringLiteral(" "),
         []() -> QString { throw std::runtime_error("no host name"); }, QStringLiteral("linux")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceIdentityService identity = service(c.hostName);
        identity.writeDeviceName(c.typed);
        // The resolved name is what gets stored, not the blank that was typed. A host reader that
        // throws is treated like one that returns blanks, and both end at the platform name.
        EXPECT_EQ(storage.service->readAuthDeviceName(), c.stored);
        EXPECT_EQ(identity.readDeviceNameOrDefault(), c.stored);
    }

    // Nothing stored: the default is stored and returned.
    storage.store->removeAll();
    EXPECT_EQ(service().readDeviceNameOrDefault(), QStringLiteral("lab-host"));
    // Reading with nothing stored also writes, so later reads no longer depend on the host name.
    EXPECT_EQ(storage.service->readAuthDeviceName(), QStringLiteral("lab-host"));
}

TEST_F(DeviceIdentityTest, SnapshotReadsTheClockOnceInTheLocalZone)
{
    struct Case {
        const char *name;
        int zoneSeconds;
        QDateTime utc;
        int offsetMinutes;
        int weekday;
        int minuteOfDay;
    };
    // Worked out for the second case: 19800 s is 330 min, and 18:29:59 UTC plus 5 h 30 min is
    // 23:59:59, so the minute is 23 * 60 + 59 = 1439 and the seconds are dropped. Weekdays run
    // from Monday as 1 to Sunday as 7.
    const std::vector<Case> cases{
        // Sunday 13 December 2026, 00:00 local, 3 h 30 min behind UTC.
        {"behind UTC", -12'600, QDateTime(QDate(2026, 12, 13), QTime(3, 30), Qt::UTC), -210, 7, 0},
        // Monday 14 December 2026, 23:59 local, 5 h 30 min ahead.
        {"ahead of UTC", 19'800, QDateTime(QDate(2026, 12, 14), QTime(18, 29, 59), Qt::UTC), 330, 1, 1439},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int clockReads = 0;
        DeviceIdentityReaders readers = DeviceIdentityReaders::system();
        readers.hostName = [] { return QStringLiteral("lab-host"); };
        readers.clock = [&] {
            ++clockReads;
            return c.utc;
        };
        readers.zone = [&] { return QTimeZone(c.zoneSeconds); };
        const DeviceIdentitySnapshot snapshot = DeviceIdentityService(storage.service, readers).snapshot();
        // With two reads, the weekday could come from before midnight and the minute from after
        // it.
        EXPECT_EQ(clockReads, 1);
        EXPECT_EQ(snapshot.timezoneOffsetMinutes, c.offsetMinutes);
        EXPECT_EQ(snapshot.localWeekday, c.weekday);
        EXPECT_EQ(snapshot.localMinuteOfDay, c.minuteOfDay);
        // The expected platform ties this test to Linux.
        EXPECT_EQ(snapshot.platform, QStringLiteral("linux"));
        EXPECT_EQ(snapshot.deviceName, QStringLiteral("lab-host"));
        EXPECT_FALSE(snapshot.timezoneName.isEmpty());
        EXPECT_EQ(snapshot.appVersion, QString());
    }
}

TEST(AppVersion, VersionIsTrimmedAndABlankOneFails)
{
    EXPECT_FALSE(test::run(AppVersionService::load()).version.isEmpty());
    EXPECT_EQ(AppVersionService::fromPackageVersion(QStringLiteral(" 1.2.3 ")).version, QStringLiteral("1.2.3"));
    try {
        // A blank version is refused with an error and does not become an empty version.
        AppVersionService::fromPackageVersion(QStringLiteral(" \t"));
        FAIL() << "blank version accepted";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Package version is blank."));
    }
}

} // namespace
