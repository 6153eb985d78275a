/*
 * Works out the program's folders as path strings, without creating any of them. Each call reads
 * the override root first and asks Qt for the user's real folders only when that root is empty, so
 * a change of root shows from the next call on. The root is one process-wide string without a
 * lock.
 */
#include "platform/standard_folders.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace corvida {

namespace {

QString &overrideRootStorage()
{
    static QString root;
    return root;
}

QString firstOr(QStandardPaths::StandardLocation location, const QString &fallback)
{
    const QString path = QStandardPaths::writableLocation(location);
    return path.isEmpty() ? fallback : path;
}

} // namespace

QString StandardFolders::documents()
{
    if (!overrideRootStorage().isEmpty()) {
        return QDir(overrideRootStorage()).filePath(QStringLiteral("Documents"));
    }
    return firstOr(QStandardPaths::DocumentsLocation, QDir::home().filePath(QStringLiteral("Documents")));
}

QString StandardFolders::applicationData()
{
    if (!overrideRootStorage().isEmpty()) {
        return QDir(overrideRootStorage()).filePath(QStringLiteral("data"));
    }
    // Fixed to the product name so the folder does not depend on how the
    // application object was named.
    const QString dataHome = firstOr(QStandardPaths::GenericDataLocation,
                                     QDir::home().filePath(QStringLiteral(".local/share")));
    return QDir(dataHome).filePath(QStringLiteral("Corvida"));
}

QString StandardFolders::temporary()
{
    if (!overrideRootStorage().isEmpty()) {
        return QDir(overrideRootStorage()).filePath(QStringLiteral("tmp"));
    }
    return QDir::tempPath();
}

QString StandardFolders::fileDialogStart()
{
    // With an override root whose Documents folder does not exist, this gives the user's real home
    // folder, not one below the root.
    const QString folder = documents();
    return QFileInfo(folder).isDir() ? folder : QDir::homePath();
}

QString StandardFolders::defaultLogFolder()
{
    // Built on applicationData(), so it follows the override too: root /x gives /x/data/logs.
    return QDir(applicationData()).filePath(QStringLiteral("logs"));
}

void StandardFolders::setOverrideRoot(const QString &root)
{
    overrideRootStorage() = root;
}

QString StandardFolders::overrideRoot()
{
    return overrideRootStorage();
}

} // namespace corvida
