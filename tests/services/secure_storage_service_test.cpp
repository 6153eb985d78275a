/*
 * Checks how secrets and sync state are kept: opening or resetting the store at start-up, carrying
 * files over from a former product folder, and the exact key and text form of each stored value.
 * Start-up tests use either an in-memory store with scripted failures or a real file store with a
 * replaceable key. The key tests write through the service and compare the complete stored map, or
 * put raw entries in the store and read them through the service. Writers and readers must
 * normalise domains, item ids and URLs alike, or a value written under one spelling would not be
 * found under another.
 */
#include "services/device/secure_storage_service.h"

#include "common/file_io.h"
#include "common/legacy_brand.h"
#include "platform/file_protected_store.h"
#include "security/pin_hasher.h"
#include "services/tutoring/tutoring_ports.h"
#include "support/protected_store_doubles.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace corvida;
using test::StoreFailure;

namespace {

// Collects what the program writes to the message output.
class MessageCapture {
public:
    // The list is shared by all instances, so it is emptied here; otherwise lines from an earlier
    // capture would show up in this one.
    MessageCapture() { s_lines.clear(); m_previous = qInstallMessageHandler(&MessageCapture::handle); }
    // Puts the earlier handler back, so messages after this scope are no longer collected.
    ~MessageCapture() { qInstallMessageHandler(m_previous); }
    const QStringList &lines() const { return s_lines; }

private:
    // Qt takes a plain function pointer here, so the handler can't be an ordinary method, and the
    // lines it collects have to be static too.
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message) { s_lines.append(message); }
    static inline QStringList s_lines;
    QtMessageHandler m_previous = nullptr;
};

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // Only the pointer to the name is kept, so the text must outlive this object, as a string
    // literal does.
    ScopedEnv(const char *name, const QString &value) : m_name(name) { qputenv(name, value.toUtf8()); }
    // The variable is removed at the end of the scope, whatever it held before.
    ~ScopedEnv() { qunsetenv(m_name); }

private:
    const char *m_name;
};

// The text of the first failure follows this prefix, then " verify=" and the text of the second.
const QString kStateMessagePrefix =
    QStringLiteral("Secure storage reset verification failed after DPAPI decrypt error. original=");

TEST(SecureStorageStartup, OnlyAnUnreadableStoreIsReset)
{
    struct Case {
        const char *name;
        // One entry is used up by each attempt to open the store; once the queue is empty, opening
        // succeeds.
        std::deque<StoreFailure> failures;
        std::optional<QString> error; // the start-up failure's text
        int setAsides;
    };
    // An unavailable store is reported as it is and left alone, while an unreadable one is set
    // aside once and opened again. With two Unreadable entries the second open fails too, so the
    // error joins both texts, "bad seal verify=bad seal", and the count of set-asides stays at 1.
    const std::vector<Case> cases{
        {"readable", {}, std::nullopt, 0},
        {"unavailable", {StoreFailure::Unavailable}, QStringLiteral("The system keyring is not available: the keyring is locked"), 0},
        {"unreadable", {StoreFailure::Unreadable}, std::nullopt, 1},
        {"unreadable twice", {StoreFailure::Unreadable, StoreFailure::Unreadable},
         kStateMessagePrefix + QStringLiteral("bad seal verify=bad seal"), 1},
        {"unreadable, then locked", {StoreFailure::Unreadable, StoreFailure::Unavailable},
         kStateMessagePrefix + QStringLiteral("bad seal verify=The system keyring is not available: the keyring is locked"), 1},
    };
    const ProtectedEntries stored{{QStringLiteral("auth_access_token"), QStringLiteral("t")}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<test::MemoryProtectedStore>(stored);
        store->failOpens = c.failures;
        SecureStorageService service(store);
        MessageCapture messages;
        std::optional<QString> error;
        try {
            test::run(service.ensureReadableOrReset());
        } catch (const CorvidaError &failure) {
            error = failure.message();
        }
        // Both sides are optional, so an unexpected success fails here just like a wrong message.
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(store->setAsides, c.setAsides);
        const QStringList resetLines = messages.lines().filter(QStringLiteral("Resetting secure storage"));
        if (c.setAsides == 0) {
            EXPECT_EQ(store->persisted, stored);
            EXPECT_TRUE(resetLines.isEmpty());
        } else {
            // A reset must keep the old entries in the set-aside copy, and must report itself
            // exactly once with the original error.
            EXPECT_EQ(store->setAsideEntries, stored);
            EXPECT_EQ(resetLines, QStringList{QStringLiteral(
                                      "Secure storage DPAPI decrypt failed. Resetting secure storage. error=bad seal")});
        }
        if (!error) {
            EXPECT_TRUE(store->isOpen());
            // After a successful start the store is empty exactly when it was reset; a readable
            // one keeps its entries.
            EXPECT_EQ(store->readAll().isEmpty(), c.setAsides == 1);
        }
    }
}

TEST(SecureStorageStartup, LockedKeyringLeavesTheFileByteIdenticalAndDamageMovesItAside)
{
    auto keys = std::make_shared<test::MemoryKeySource>();
    const QString path = FileProtectedStore::defaultFilePath();
    {
        // The inner scope ends this store before the file is read and opened by others.
        FileProtectedStore first(keys, path);
        test::run(first.open());
        first.write(QStringLiteral("auth_refresh_token"), QStringLiteral("r"));
    }
    // The reference for both halves: the locked case must leave these bytes in place, and the
    // damaged case must move them unchanged.
    const QByteArray sealed = readFileBytes(path);

    keys->unavailableReason = QStringLiteral("locked");
    SecureStorageService locked(std::make_shared<FileProtectedStore>(keys, path));
    // A locked keyring says nothing about the file's condition, and its entries may be readable
    // once the keyring opens, so this error must not lead to a reset.
    EXPECT_THROW(test::run(locked.ensureReadableOrReset()), ProtectedStoreUnavailable);
    EXPECT_EQ(readFileBytes(path), sealed);
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".unreadable")));

    keys->unavailableReason.reset();
    // The file itself is not touched. A different key of 32 bytes makes the existing seal fail,
    // which the store treats as unreadable.
    keys->key = QByteArray(32, 'x');
    SecureStorageService damaged(std::make_shared<FileProtectedStore>(keys, path));
    test::run(damaged.ensureReadableOrReset());
    EXPECT_EQ(readFileBytes(path + QStringLiteral(".unreadable")), sealed);
    // The store that replaces the old file starts without the token written at the top.
    EXPECT_EQ(damaged.readAuthRefreshToken(), std::nullopt);
}

// A tree under APPDATA with the former and the current product folders.
class CarryOverTest : public ::testing::Test {
protected:
    QString appData = test::testRoot() + QStringLiteral("/appdata");
    QString former = appData + QStringLiteral("/Corvida/") + buildLegacyBrandToken();
    QString current = appData + QStringLiteral("/Corvida/Corvida");
    // A whole second, so the comparison of modification times doesn't depend on how finely the
    // file system stores them.
    QDateTime base = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);

    static void writeFile(const QString &path, const QByteArray &content, const QDateTime &modified)
    {
        // Opening a file for writing doesn't create missing folders, so they are made first.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        // The content has to reach the file before its time is set; a buffered write afterwards
        // would replace the chosen time with the current one.
        file.flush();
        ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
    }
};

// Each file name stands for one rule. A source replaces a target that is 60 seconds older, but not
// one that is 60 seconds newer or equally old. Files with another suffix, with the suffix in
// capitals or in a subfolder are passed over.
TEST_F(CarryOverTest, CopiesOnlySecureFilesNewerThanTheCurrentOnes)
{
    ScopedEnv env("APPDATA", appData);
    writeFile(former + QStringLiteral("/new.secure"), "new", base);
    writeFile(former + QStringLiteral("/older_target.secure"), "source", base);
    writeFile(current + QStringLiteral("/older_target.secure"), "target", base.addSecs(-60));
    writeFile(former + QStringLiteral("/newer_target.secure"), "source", base);
    writeFile(current + QStringLiteral("/newer_target.secure"), "target", base.addSecs(60));
    writeFile(former + QStringLiteral("/same_time.secure"), "source", base);
    writeFile(current + QStringLiteral("/same_time.secure"), "target", base);
    writeFile(former + QStringLiteral("/notes.txt"), "x", base);
    writeFile(former + QStringLiteral("/upper.SECURE"), "x", base);
    writeFile(former + QStringLiteral("/nested/deep.secure"), "x", base);

    // A readable store is never reset, even right after the carry-over.
    auto store = std::make_shared<test::MemoryProtectedStore>();
    SecureStorageService service(store);
    // The carry-over happens inside this call; nothing else in the test has copied files up to
    // here.
    test::run(service.ensureReadableOrReset());
    EXPECT_EQ(store->setAsides, 0);

    struct Expect {
        const char *name;
        std::optional<QByteArray> content;
    };
    const std::vector<Expect> expected{
        {"new.secure", QByteArray("new")},          {"older_target.secure", QByteArray("source")},
        {"newer_target.secure", QByteArray("target")}, {"same_time.secure", QByteArray("target")},
        {"notes.txt", std::nullopt},                {"upper.SECURE", std::nullopt},
        {"deep.secure", std::nullopt},
    };
    for (const Expect &e : expected) {
        SCOPED_TRACE(e.name);
        // The nested file is looked for directly in the current folder, where it would land if
        // subfolders were searched and flattened.
        const QString target = current + QLatin1Char('/') + QString::fromLatin1(e.name);
        ASSERT_EQ(QFile::exists(target), e.content.has_value());
        if (e.content) {
            EXPECT_EQ(readFileBytes(target), *e.content);
        }
    }
    // The copy takes over the source's time. That makes source and target equally old, so the next
    // start leaves the target alone.
    EXPECT_EQ(QFileInfo(current + QStringLiteral("/new.secure")).lastModified(), base);
    // The source stays where it was: files are copied, not moved.
    EXPECT_TRUE(QFile::exists(former + QStringLiteral("/new.secure")));

    // A second start meets targets as new as their sources and copies nothing.
    writeFile(current + QStringLiteral("/new.secure"), "changed since", base);
    SecureStorageService::migrateWindowsRenamedProductStorage();
    EXPECT_EQ(readFileBytes(current + QStringLiteral("/new.secure")), QByteArray("changed since"));
}

TEST_F(CarryOverTest, DoesNothingWithoutAppData)
{
    writeFile(former + QStringLiteral("/new.secure"), "new", base);
    qunsetenv("APPDATA");
    SecureStorageService::migrateWindowsRenamedProductStorage();
    // Without the variable not even the target folder may be created, although a file is waiting
    // in the former one.
    EXPECT_FALSE(QFile::exists(current));
}

TEST(SecureStorageKeys, EachValueGoesUnderItsKeyInItsForm)
{
    auto [store, service] = test::makeOpenedSecureStorage();
    // This hash ends the run-time key, so the same user and domain have a separate entry on each
    // device. It must be 64 lower-case hexadecimal digits.
    const QString device = SecureStorageService::syncRunDeviceHash();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(device).hasMatch());

    service->writeAuthTokens(QStringLiteral(" access "), QStringLiteral(" refresh\n"));
    service->writeAuthDeviceKey(QStringLiteral(" key "));
    service->writeAuthDeviceName(QStringLiteral(" Lab PC "));
    service->writeApiKeyForBaseUrl(QStringLiteral(" https://Llm.Test/v1 "), QStringLiteral(" sk-1 "));
    // The time is given at one hour ahead of UTC, so 13:53:00.123 is stored as 12:53:00.123Z with
    // its milliseconds kept.
    service->writeSyncRunAt(QStringLiteral(" Enrollment_Sync_Student "), 7,
                            QDateTime(QDate(2026, 12, 14), QTime(13, 53, 0, 123), QTimeZone(3600)));
    service->writeLocalSyncState2(QStringLiteral("Enrollment_Sync_Student"), 7, QStringLiteral(" digest "));
    service->writeSyncItemState(QStringLiteral("ENROLLMENT_SYNC_STUDENT_BUNDLE "), 7, QStringLiteral(" course:42 "),
                                {QStringLiteral(" h1 "), QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC),
                                 QDateTime::fromSecsSinceEpoch(1'800'000'060, Qt::UTC)});
    // The arguments 42 and 7 appear in the key the other way round, as 7:42; the third argument is
    // the value.
    service->writeInstalledCourseBundleVersion(42, 7, 9);
    // The time has microseconds, and the store keeps whole milliseconds: 1700000000123999 becomes
    // 1700000000123, cut off and not rounded up to 124.
    service->writePromptMetadataAppliedAt(
        std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'999)), 42, 7);

    // Values are trimmed, and domains are trimmed and lower-cased. The base URL and the item id go
    // into their keys as hashes of the normalised text, so neither can be read from the key.
    const ProtectedEntries expected{
        {QStringLiteral("auth_access_token"), QStringLiteral("access")},
        {QStringLiteral("auth_refresh_token"), QStringLiteral("refresh")},
        {QStringLiteral("auth_device_key"), QStringLiteral("key")},
        {QStringLiteral("auth_device_name"), QStringLiteral("Lab PC")},
        {QStringLiteral("api_key_base:") + PinHasher::hash(QStringLiteral("https://llm.test/v1")), QStringLiteral("sk-1")},
        {QStringLiteral("sync_run_at:7:enrollment_sync_student:") + device,
         QStringLiteral("2026-12-14T12:53:00.123Z")},
        {QStringLiteral("local_sync_state2:7:enrollment_sync_student"), QStringLiteral("digest")},
        {QStringLiteral("sync_item_state:7:enrollment_sync_student_bundle:") + PinHasher::hash(QStringLiteral("course:42")),
         QStringLiteral(R"({"hash":"h1","last_changed_at":"2027-01-15T08:00:00.000Z","last_synced_at":"2027-01-15T08:01:00.000Z"})")},
        {QStringLiteral("installed_course_bundle_version:7:42"), QStringLiteral("9")},
        {QStringLiteral("prompt_metadata_applied_at:7:42"), QStringLiteral("1700000000123")},
    };
    // The whole map is compared, so a stray extra entry fails as surely as a missing one.
    EXPECT_EQ(store->persisted, expected);

    // Readers take the domain in any case and spacing.
    EXPECT_EQ(service->readSyncRunAt(QStringLiteral("ENROLLMENT_sync_student"), 7),
              QDateTime(QDate(2026, 12, 14), QTime(12, 53, 0, 123), Qt::UTC));
    EXPECT_EQ(service->readLocalSyncState2(QStringLiteral(" enrollment_sync_student"), 7), QStringLiteral("digest"));
    const std::optional<SyncItemState> item =
        service->readSyncItemState(QStringLiteral("enrollment_sync_student_bundle"), 7, QStringLiteral("course:42"));
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->contentHash, QStringLiteral("h1"));
    EXPECT_EQ(item->lastSyncedAt, QDateTime::fromSecsSinceEpoch(1'800'000'060, Qt::UTC));
    // The stored milliseconds come back as local time, unlike the run time above, which is
    // compared with a UTC value.
    EXPECT_EQ(service->readPromptMetadataAppliedAt(42, 7),
              QDateTime::fromMSecsSinceEpoch(1'700'000'000'123).toLocalTime());

    service->deleteAuthTokens();
    EXPECT_EQ(service->readAuthAccessToken(), std::nullopt);
    EXPECT_EQ(service->readAuthRefreshToken(), std::nullopt);
    // Deleting the tokens must leave the device key in place.
    EXPECT_EQ(service->readAuthDeviceKey(), QStringLiteral("key"));
}

TEST(SecureStorageKeys, BaseUrlsShareASlotOnlyWhenEqualAfterTrimAndLowerCase)
{
    auto [store, service] = test::makeOpenedSecureStorage();
    service->writeApiKeyForBaseUrl(QStringLiteral("https://llm.test/v1"), QStringLiteral("sk-a"));
    EXPECT_EQ(service->readApiKeyForBaseUrl(QStringLiteral("https://Llm.Test/v1 ")), QStringLiteral("sk-a"));
    // A trailing slash isn't removed, so this address has a slot of its own, which is empty.
    EXPECT_EQ(service->readApiKeyForBaseUrl(QStringLiteral("https://llm.test/v1/")), std::nullopt);

    // The adapter handed to other code has to reach the same slot, with the same trimming and
    // lower-casing, through its asynchronous call.
    SecureStorageApiKeySource keys(service);
    EXPECT_EQ(test::run(keys.readApiKeyForBaseUrl(QStringLiteral(" HTTPS://LLM.TEST/V1"))), QStringLiteral("sk-a"));

    service->deleteApiKeyForBaseUrl(QStringLiteral("https://LLM.test/v1"));
    EXPECT_EQ(service->readApiKeyForBaseUrl(QStringLiteral("https://llm.test/v1")), std::nullopt);
}

TEST(SecureStorageKeys, UnreadableStoredValuesReadAsAbsent)
{
    // The key is built from the normalised forms d and s, while the read below asks for D and " s
    // ", so these cases also depend on the reader normalising both.
    const QString item = QStringLiteral("sync_item_state:7:d:") + PinHasher::hash(QStringLiteral("s"));
    const QString installed = QStringLiteral("installed_course_bundle_version:7:42");
    const QString applied = QStringLiteral("prompt_metadata_applied_at:7:42");
    const QString runAt = QStringLiteral("sync_run_at:7:d:") + SecureStorageService::syncRunDeviceHash();
    const QString goodTime = QStringLiteral("2026-01-01T00:00:00Z");
    // The arguments are raw JSON fragments, and strings bring their own quotes. This allows a
    // field of the wrong type, such as the number 7 as the hash or 5 as a time.
    const auto itemJson = [&](const QString &hash, const QString &changed, const QString &synced) {
        return QStringLiteral(R"({"hash":%1,"last_changed_at":%2,"last_synced_at":%3})").arg(hash, changed, synced);
    };
    struct Case {
        QString key;
        QString value;
        bool present;
    };
    // One bad field makes the whole item absent, even if the others are good. Numbers may have
    // blanks around them but nothing else: "  8 " is read as 8 and "8x" is refused whole, not cut
    // to 8. The applied time must also be a whole number above zero, so 0, -5 and 1.5 are refused.
    const std::vector<Case> cases{
        {item, itemJson(QStringLiteral("\" h \""), QStringLiteral("\"%1\"").arg(goodTime), QStringLiteral("\"%1\"").arg(goodTime)), true},
        {item, itemJson(QStringLiteral("\"h\""), QStringLiteral("\"yesterday\""), QStringLiteral("\"%1\"").arg(goodTime)), false},
        {item, itemJson(QStringLiteral("\"h\""), QStringLiteral("\"%1\"").arg(goodTime), QStringLiteral("5")), false},
        {item, itemJson(QStringLiteral("\"  \""), QStringLiteral("\"%1\"").arg(goodTime), QStringLiteral("\"%1\"").arg(goodTime)), false},
        {item, itemJson(QStringLiteral("7"), QStringLiteral("\"%1\"").arg(goodTime), QStringLiteral("\"%1\"").arg(goodTime)), false},
        {item, QStringLiteral(R"(["h"])"), false},
        {item, QStringLiteral("{not json"), false},
        {item, QStringLiteral("  "), false},
        {installed, QStringLiteral("  8 "), true},
        {installed, QStringLiteral("8x"), false},
        {installed, QStringLiteral(""), false},
        {applied, QStringLiteral(" 1700000000123 "), true},
        {applied, QStringLiteral("0"), false},
        {applied, QStringLiteral("-5"), false},
        {applied, QStringLiteral("1.5"), false},
        {runAt, QStringLiteral(" 2026-12-14T13:53:00Z "), true},
        {runAt, QStringLiteral("not a time"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.key + QStringLiteral(" = ") + c.value).toStdString());
        // Seeds the store directly, since the service's own writers would not produce most of
        // these values.
        auto [store, service] = test::makeOpenedSecureStorage({{c.key, c.value}});
        bool present = false;
        if (c.key == item) {
            present = service->readSyncItemState(QStringLiteral("D"), 7, QStringLiteral(" s ")).has_value();
        } else if (c.key == installed) {
            const std::optional<qint64> version = service->readInstalledCourseBundleVersion(42, 7);
            present = version.has_value();
            // Holds trivially when nothing was read; when a version is present it must be the
            // trimmed 8.
            EXPECT_TRUE(!present || *version == 8);
        } else if (c.key == applied) {
            present = service->readPromptMetadataAppliedAt(42, 7).has_value();
        } else {
            present = service->readSyncRunAt(QStringLiteral("d"), 7).has_value();
        }
        EXPECT_EQ(present, c.present);
    }
}

TEST(SecureStorageKeys, DomainResetRemovesOnlyThatUsersRunTimesAndListTags)
{
    const QString device = SecureStorageService::syncRunDeviceHash();
    // Each kept entry misses the removal in one respect: another user, another domain, or another
    // kind of state. The domain ending in _bundle begins with the cleared name, so the match has
    // to include the colon after the domain.
    const ProtectedEntries kept{
        {QStringLiteral("sync_run_at:8:enrollment_sync_student:") + device, QStringLiteral("t")},
        {QStringLiteral("sync_run_at:7:enrollment_sync_student_bundle:") + device, QStringLiteral("t")},
        {QStringLiteral("sync_list_etag:7:enrollment_sync_teacher:x"), QStringLiteral("e")},
        {QStringLiteral("sync_item_state:7:enrollment_sync_student:abc"), QStringLiteral("{}")},
        {QStringLiteral("local_sync_state2:7:enrollment_sync_student"), QStringLiteral("s")},
    };
    ProtectedEntries all = kept;
    all.insert(QStringLiteral("sync_run_at:7:enrollment_sync_student:") + device, QStringLiteral("t"));
    // Run times go for each device, not just for this one, so the device part must not take part
    // in the match.
    all.insert(QStringLiteral("sync_run_at:7:enrollment_sync_student:other-device"), QStringLiteral("t"));
    // The rest of this key has a colon of its own; everything after the domain's colon is covered,
    // however it is built.
    all.insert(QStringLiteral("sync_list_etag:7:enrollment_sync_student:page:1"), QStringLiteral("e"));

    auto [store, service] = test::makeOpenedSecureStorage(all);
    service->clearSyncDomainState(QStringLiteral(" Enrollment_Sync_Student "), 7);
    EXPECT_EQ(store->persisted, kept);
}

TEST(SecureStorageKeys, RetiredPrefixesAreCleared)
{
    // Near misses of the retired prefixes: one lacks the closing colon, and the other contains a
    // prefix but doesn't begin with it.
    const ProtectedEntries kept{
        {QStringLiteral("auth_access_token"), QStringLiteral("a")},
        {QStringLiteral("user_private_key"), QStringLiteral("no colon")},
        {QStringLiteral("x_session_sync_cursor:1"), QStringLiteral("not a prefix")},
    };
    ProtectedEntries all = kept;
    for (const char *prefix : {"user_private_key:", "user_public_key:", "session_sync_cursor:", "progress_sync_cursor:",
                               "enrollment_deletion_cursor:", "course_prompt_bundle_version:"}) {
        all.insert(QString::fromLatin1(prefix) + QStringLiteral("7:x"), QStringLiteral("old"));
    }
    auto [store, service] = test::makeOpenedSecureStorage(all);
    service->clearLegacySyncCompatibilityState();
    EXPECT_EQ(store->persisted, kept);
}

// An older single key is copied to the slot of a base URL only if that slot is absent or blank,
// and only if the old key isn't blank itself.
TEST(SecureStorageKeys, LegacyApiKeyFillsOnlyAnEmptySlot)
{
    const QString baseUrl = QStringLiteral("https://llm.test/v1");
    struct Case {
        const char *name;
        std::optional<QString> legacy;
        std::optional<QString> slot;
        std::optional<QString> expected;
    };
    const std::vector<Case> cases{
        {"empty slot filled", QStringLiteral(" sk-old "), std::nullopt, QStringLiteral("sk-old")},
        {"blank slot filled", QStringLiteral("sk-old"), QStringLiteral("  "), QStringLiteral("sk-old")},
        {"set slot kept", QStringLiteral("sk-old"), QStringLiteral("sk-new"), QStringLiteral("sk-new")},
        {"blank legacy ignored", QStringLiteral("   "), std::nullopt, std::nullopt},
        {"no legacy", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto [store, service] = test::makeOpenedSecureStorage();
        if (c.legacy) {
            // Written past the service, which keeps the surrounding blanks and allows a value of
            // blanks only.
            store->write(QStringLiteral("openai_api_key"), *c.legacy);
        }
        if (c.slot) {
            store->write(QStringLiteral("api_key_base:") + PinHasher::hash(baseUrl), *c.slot);
        }
        // The blanks around the address must not lead to a different slot from the one filled and
        // read with the plain address.
        service->copyLegacyApiKeyToBaseUrl(QStringLiteral(" ") + baseUrl + QStringLiteral(" "));
        EXPECT_EQ(service->readApiKeyForBaseUrl(baseUrl), c.expected);
        // The old entry is neither removed nor trimmed: " sk-old " still reads back with its
        // blanks, although its copy in the slot is sk-old.
        EXPECT_EQ(service->readApiKey(), c.legacy);
    }
}

} // namespace
