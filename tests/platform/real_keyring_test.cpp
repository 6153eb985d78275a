#include "platform/file_protected_store.h"

#include "support/qt_printers.h"
#include "support/test_env.h"

#include <QEventLoop>
#include <QUuid>

#include <qt6keychain/keychain.h>

#include <gtest/gtest.h>

using namespace corvida;

namespace {

const QString kService = QStringLiteral("Corvida tests");

void deleteKeyringEntry(const QString &entry)
{
    QKeychain::DeletePasswordJob job(kService);
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(entry);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    job.start();
    loop.exec();
}

// Against the Secret Service of the session bus: scripts/test.sh provides a
// private bus with an unlocked gnome-keyring.
TEST(RealKeyring, WhatOneStoreWritesANewInstanceReads)
{
    const QString entry = QStringLiteral("secure_store_key_") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto firstKeys = std::make_shared<KeyringKeySource>(kService, entry);
    try {
        test::run(firstKeys->readKey());
    } catch (const ProtectedStoreUnavailable &error) {
        GTEST_SKIP() << "No Secret Service answers on the session bus (" << error.message().toStdString()
                     << "); scripts/test.sh runs this test inside a private bus with gnome-keyring.";
    }
    const QString path = FileProtectedStore::defaultFilePath();
    {
        FileProtectedStore writer(firstKeys, path);
        test::run(writer.open());
        writer.write(QStringLiteral("auth_access_token"), QStringLiteral("token-1"));
    }
    // The reader's key is asked for ahead, as the application's start does;
    // the store's opening joins that read.
    auto readerKeys = std::make_shared<KeyringKeySource>(kService, entry);
    readerKeys->startReading();
    FileProtectedStore reader(readerKeys, path);
    test::run(reader.open());
    EXPECT_EQ(reader.read(QStringLiteral("auth_access_token")), QStringLiteral("token-1"));
    deleteKeyringEntry(entry);
}

} // namespace
