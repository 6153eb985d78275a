#pragma once

#include "db/app_database.h"
#include "platform/standard_folders.h"
#include "support/qt_printers.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QString>
#include <QStringList>

#include <SQLiteCpp/Database.h>

#include <memory>

// A time given as seconds since the epoch.
inline QDateTime at(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds);
}

namespace corvida::test {

inline QString documentsPath(const QString &name)
{
    return QDir(StandardFolders::documents()).filePath(name);
}

// A database file made outside the layer, with the given user_version.
inline void makeDatabaseFile(const QString &path, int userVersion, const QString &extraSql = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    SQLite::Database file(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    file.exec(QStringLiteral("PRAGMA user_version = %1;").arg(userVersion).toStdString());
    if (!extraSql.isEmpty()) {
        file.exec(extraSql.toStdString());
    }
}

inline int userVersionOf(const QString &path)
{
    SQLite::Database file(path.toStdString(), SQLite::OPEN_READONLY);
    return file.execAndGet("PRAGMA user_version;").getInt();
}

// Names of the tables and indexes a file holds (sqlite's own left out).
inline QStringList schemaObjects(SqlDatabase &db, const QString &type)
{
    QStringList names;
    for (const SqlRow &row : db.select({QStringLiteral("SELECT name FROM sqlite_master WHERE type = ? AND name NOT "
                                                       "LIKE 'sqlite_%' ORDER BY name"),
                                        {type},
                                        {}})) {
        names << row.text(u"name");
    }
    return names;
}

// Lets queued work (watched-query runs) happen.
inline void settle()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
}

inline UsersCompanion userNamed(const QString &name)
{
    return UsersCompanion{.username = name, .pinHash = QStringLiteral("hash"), .role = QStringLiteral("student")};
}

} // namespace corvida::test
