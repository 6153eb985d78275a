#include "platform/file_protected_store.h"

#include "common/file_io.h"
#include "support/protected_store_doubles.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <QFile>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

using namespace corvida;

namespace {

class FileProtectedStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<test::MemoryKeySource> keys = std::make_shared<test::MemoryKeySource>();
    QString path = FileProtectedStore::defaultFilePath();

    std::unique_ptr<FileProtectedStore> openedStore()
    {
        auto store = std::make_unique<FileProtectedStore>(keys, path);
        test::run(store->open());
        return store;
    }

    QByteArray fileBytes() const { return readFileBytes(path); }

    void replaceFile(const QByteArray &bytes) const
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
};

TEST_F(FileProtectedStoreTest, EntriesComeBackThroughANewInstanceAndNeverShowInTheFile)
{
    {
        auto store = openedStore();
        store->write(QStringLiteral("auth_access_token"), QStringLiteral("secret-access-value"));
        store->write(QStringLiteral("api_key_base:abc"), QStringLiteral("sk-very-secret"));
        store->write(QStringLiteral("gone"), QStringLiteral("x"));
        store->remove(QStringLiteral("gone"));
    }
    EXPECT_EQ(keys->writes, 1);
    EXPECT_EQ(keys->key->size(), 32);
    EXPECT_EQ(path, test::testRoot() + QStringLiteral("/data/secure_store.enc"));

    const QByteArray bytes = fileBytes();
    EXPECT_EQ(bytes.at(0), 1);
    for (const char *clear : {"secret-access-value", "sk-very-secret", "auth_access_token", "api_key_base"}) {
        EXPECT_FALSE(bytes.contains(clear)) << clear;
    }
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    auto reopened = openedStore();
    const ProtectedEntries expected{{QStringLiteral("api_key_base:abc"), QStringLiteral("sk-very-secret")},
                                    {QStringLiteral("auth_access_token"), QStringLiteral("secret-access-value")}};
    EXPECT_EQ(reopened->readAll(), expected);
    EXPECT_EQ(reopened->read(QStringLiteral("gone")), std::nullopt);
}

TEST_F(FileProtectedStoreTest, EveryWriteSealsWithAFreshNonce)
{
    auto store = openedStore();
    store->write(QStringLiteral("k"), QStringLiteral("v"));
    const QByteArray first = fileBytes();
    store->write(QStringLiteral("k"), QStringLiteral("v"));
    const QByteArray second = fileBytes();
    EXPECT_EQ(first.size(), second.size());
    EXPECT_NE(first.mid(1, 12), second.mid(1, 12));
    EXPECT_NE(first, second);
}

TEST_F(FileProtectedStoreTest, DamagedFileOrLostKeyIsUnreadableAndLeftAsItIs)
{
    openedStore()->write(QStringLiteral("auth_device_key"), QStringLiteral("device-1"));
    const QByteArray good = fileBytes();
    const QByteArray goodKey = *keys->key;

    const auto flipped = [&good](qsizetype at) {
        QByteArray bytes = good;
        bytes[at] = static_cast<char>(bytes.at(at) ^ 0x01);
        return bytes;
    };
    struct Case {
        const char *name;
        std::function<void()> damage;
    };
    const std::vector<Case> cases{
        {"format byte", [&] { replaceFile(flipped(0)); }},
        {"nonce byte", [&] { replaceFile(flipped(5)); }},
        {"cipher byte", [&] { replaceFile(flipped(20)); }},
        {"tag byte", [&] { replaceFile(flipped(good.size() - 1)); }},
        {"truncated tag", [&] { replaceFile(good.left(good.size() - 1)); }},
        {"header only", [&] { replaceFile(good.left(13)); }},
        {"empty file", [&] { replaceFile(QByteArray()); }},
        {"lost key", [&] { keys->key.reset(); }},
        {"other key", [&] { keys->key = QByteArray(32, 'k'); }},
        {"short key", [&] { keys->key = goodKey.left(16); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        replaceFile(good);
        keys->key = goodKey;
        c.damage();
        const QByteArray before = fileBytes();
        FileProtectedStore store(keys, path);
        EXPECT_THROW(test::run(store.open()), ProtectedStoreUnreadable);
        EXPECT_FALSE(store.isOpen());
        EXPECT_EQ(fileBytes(), before);
    }
}

TEST_F(FileProtectedStoreTest, UnavailableKeyringFailsWithItsReasonAndMayBeRetried)
{
    openedStore()->write(QStringLiteral("auth_access_token"), QStringLiteral("t"));
    const QByteArray before = fileBytes();
    keys->unavailableReason = QStringLiteral("no session bus");

    FileProtectedStore store(keys, path);
    try {
        test::run(store.open());
        FAIL() << "open succeeded";
    } catch (const ProtectedStoreUnavailable &error) {
        EXPECT_EQ(error.message(), QStringLiteral("The system keyring is not available: no session bus"));
    }
    EXPECT_EQ(fileBytes(), before);
    EXPECT_THROW(store.read(QStringLiteral("auth_access_token")), StateError);
    EXPECT_THROW(store.write(QStringLiteral("x"), QStringLiteral("y")), StateError);

    keys->unavailableReason.reset();
    test::run(store.open());
    EXPECT_EQ(store.read(QStringLiteral("auth_access_token")), QStringLiteral("t"));
}

TEST_F(FileProtectedStoreTest, SettingAsideKeepsTheUnreadableFileAndStartsEmptyUnderANewKey)
{
    openedStore()->write(QStringLiteral("k"), QStringLiteral("v"));
    const QByteArray sealed = fileBytes();
    const QString aside = path + QStringLiteral(".unreadable");
    QFile older(aside);
    ASSERT_TRUE(older.open(QIODevice::WriteOnly));
    older.write("an older unreadable file");
    older.close();
    keys->key.reset();

    FileProtectedStore store(keys, path);
    EXPECT_THROW(test::run(store.open()), ProtectedStoreUnreadable);
    store.setAsideUnreadable();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(readFileBytes(aside), sealed);

    test::run(store.open());
    EXPECT_TRUE(store.readAll().isEmpty());
    ASSERT_TRUE(keys->key.has_value());
    store.write(QStringLiteral("k2"), QStringLiteral("v2"));
    EXPECT_EQ(openedStore()->readAll(), (ProtectedEntries{{QStringLiteral("k2"), QStringLiteral("v2")}}));
    EXPECT_THROW(store.setAsideUnreadable(), StateError);
}

TEST_F(FileProtectedStoreTest, ManyWritesInARowAllLandWithoutAskingTheKeyringAgain)
{
    auto store = openedStore();
    const int readsAfterOpen = keys->reads;
    for (int i = 0; i < 40; ++i) {
        store->write(QStringLiteral("key-%1").arg(i), QStringLiteral("value-%1").arg(i));
        FileProtectedStore reader(keys, path);
        test::run(reader.open());
        ASSERT_EQ(reader.readAll().size(), i + 1);
        ASSERT_EQ(reader.read(QStringLiteral("key-%1").arg(i)), QStringLiteral("value-%1").arg(i));
    }
    store->removeKeys({QStringLiteral("key-1"), QStringLiteral("key-2"), QStringLiteral("absent")});
    store->removeAll();
    EXPECT_TRUE(openedStore()->readAll().isEmpty());
    // Every reader above asked once; the writing store never again.
    EXPECT_EQ(keys->reads, readsAfterOpen + 41);
}

// A keyring that answers only when the test lets it.
class GatedKeySource : public test::MemoryKeySource {
public:
    SharedResult<void> gate;
    QCoro::Task<std::optional<QByteArray>> readKey() override
    {
        const SharedResult<void> wait = gate;
        co_await wait;
        auto read = MemoryKeySource::readKey();
        co_return co_await std::move(read);
    }
};

TEST_F(FileProtectedStoreTest, OpensInFlightTogetherShareOneKeyringAnswer)
{
    auto gated = std::make_shared<GatedKeySource>();
    FileProtectedStore store(gated, path);
    int opened = 0;
    const auto openOnce = [&]() -> QCoro::Task<void> {
        co_await store.open();
        ++opened;
    };
    auto first = openOnce();
    auto second = openOnce();
    EXPECT_EQ(opened, 0);
    gated->gate.setFinished();
    ASSERT_TRUE(test::waitUntil([&] { return opened == 2; }));
    EXPECT_EQ(gated->reads, 1);
    EXPECT_EQ(gated->writes, 1);
    store.write(QStringLiteral("k"), QStringLiteral("v"));
    FileProtectedStore reader(gated, path);
    test::run(reader.open());
    EXPECT_EQ(reader.read(QStringLiteral("k")), QStringLiteral("v"));
}

} // namespace
