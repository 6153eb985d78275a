#include "services/backup_service.h"

#include "common/atomic_file.h"
#include "common/errors.h"
#include "db/app_database.h"
#include "db/db_path_provider.h"
#include "db/sql_schema.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <QFile>
#include <QFileInfo>

namespace corvida {

namespace {

constexpr qint64 kCopyChunkSize = 1 << 20;

// Why `path` is not a database this application could open, or an empty
// text when it is one. The file is opened read-only and left as it was.
QString whyNotOurDatabase(const QString &path)
{
    if (!QFileInfo(path).isFile()) {
        return QStringLiteral("no such file");
    }
    try {
        SQLite::Database file(path.toStdString(), SQLite::OPEN_READONLY);
        const std::string check = file.execAndGet("PRAGMA quick_check;").getString();
        if (check != "ok") {
            return QString::fromStdString(check);
        }
        file.execAndGet("PRAGMA user_version;").getInt();
        SQLite::Statement users(file, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'users'");
        if (!users.executeStep() || users.getColumn(0).getInt() == 0) {
            return QStringLiteral("it has no users table");
        }
    } catch (const SQLite::Exception &error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

void copyFileContent(const QString &sourcePath, QIODevice &target)
{
    QFile source(sourcePath);
    if (!source.open(QIODevice::ReadOnly)) {
        throw CorvidaError(QStringLiteral("Could not read %1: %2").arg(sourcePath, source.errorString()));
    }
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(kCopyChunkSize);
        if (chunk.isEmpty() && source.error() != QFileDevice::NoError) {
            throw CorvidaError(QStringLiteral("Could not read %1: %2").arg(sourcePath, source.errorString()));
        }
        if (target.write(chunk) != chunk.size()) {
            throw CorvidaError(QStringLiteral("Could not write the database file: %1").arg(target.errorString()));
        }
    }
}

} // namespace

BackupService::BackupService(AppDatabase &database) : m_database(database)
{
}

void BackupService::exportTo(const QString &targetFile)
{
    // The path is the only text spliced into the statement: a NUL would end
    // the statement early, and a relative path that begins with "file:"
    // would be read as a URI with options. An absolute path names the same
    // file and never is one.
    if (targetFile.contains(QChar(u'\0'))) {
        throw StateError(QStringLiteral("A backup path cannot contain a NUL character."));
    }
    const QString path = QFileInfo(targetFile).isRelative() ? QFileInfo(targetFile).absoluteFilePath() : targetFile;
    m_database.execute(QStringLiteral("VACUUM INTO ") + sql::quoteText(path));
}

void BackupService::restoreFrom(const QString &sourceFile)
{
    const QString databaseFile = DbPathProvider::getDatabaseFile();

    // A wrong pick must not cost the user the live database: the source is
    // checked while the database is still open and untouched.
    const QString problem = whyNotOurDatabase(sourceFile);
    if (!problem.isEmpty()) {
        throw StateError(QStringLiteral("%1 cannot be restored: it is not a database of this application (%2).")
                             .arg(sourceFile, problem));
    }

    m_database.close();
    // Closing checkpoints the write-ahead log and removes it; one left behind
    // (a checkpoint that failed) holds pages of the old database, which the
    // engine would lay over the restored file.
    for (const char *suffix : {"-wal", "-shm"}) {
        const QString sideFile = databaseFile + QLatin1String(suffix);
        if (QFileInfo::exists(sideFile) && !QFile::remove(sideFile)) {
            throw CorvidaError(QStringLiteral("Could not remove %1.").arg(sideFile));
        }
    }
    writeFileAtomically(databaseFile, [&](QIODevice &target) { copyFileContent(sourceFile, target); });
}

} // namespace corvida
