#include "services/device/backup_service.h"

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

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace corvida {

namespace {

constexpr qint64 kCopyChunkSize = 1 << 20;
// Files SQLite keeps beside a database; a stale one would be applied to
// whatever file next takes the database's name.
const char *const kSideFileSuffixes[] = {"-wal", "-shm", "-journal"};

// Why `path` is plainly not a database of this application, or an empty
// text when it may be one. The file is opened read-only and left as it was.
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
        // Every file this application writes has a version; a file without
        // one would be taken for a new, empty database.
        if (file.execAndGet("PRAGMA user_version;").getInt() == 0) {
            return QStringLiteral("it has no schema version");
        }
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

void removeSideFiles(const QString &databasePath)
{
    for (const char *suffix : kSideFileSuffixes) {
        QFile::remove(databasePath + QLatin1String(suffix));
    }
}

void removeDatabaseFile(const QString &path)
{
    QFile::remove(path);
    removeSideFiles(path);
}

// Opens the copy the way the application opens its database (upgrade
// included), checks it whole and reads every column of every table, then
// closes it. Gives why it failed, or an empty text.
QString whyCopyDoesNotOpen(const QString &copyPath)
{
    try {
        auto copy = AppDatabase::open({.locateFile = [copyPath] { return copyPath; }});
        const std::vector<SqlRow> check = copy->select({QStringLiteral("PRAGMA integrity_check"), {}, {}});
        if (check.size() != 1 || check.front().at(0).kind() != SqlValue::Kind::Text
            || check.front().at(0).text() != QLatin1String("ok")) {
            return QStringLiteral("its integrity check failed");
        }
        for (SqlTableBase *table : copy->allTables()) {
            copy->select({QStringLiteral("SELECT %1 FROM %2 LIMIT 0").arg(table->selectColumns(), table->fromClause()),
                          {},
                          {}});
        }
        copy->close();
    } catch (const std::exception &error) {
        return errorText(error);
    }
    // Closing the last connection folds a write-ahead log into the file; one
    // left over means the file on its own is not the whole database.
    if (QFileInfo(copyPath + QStringLiteral("-wal")).size() > 0) {
        return QStringLiteral("its changes could not be written into the file");
    }
    return {};
}

} // namespace

BackupService::BackupService(AppDatabase &database) : m_database(database)
{
}

void BackupService::exportTo(const QString &targetFile)
{
    // A NUL would cut the name short. A relative path that begins with
    // "file:" would be read as a URI with options; an absolute path names
    // the same file and never is one.
    if (targetFile.contains(QChar(u'\0'))) {
        throw StateError(QStringLiteral("A backup path cannot contain a NUL character."));
    }
    const QString path = QFileInfo(targetFile).isRelative() ? QFileInfo(targetFile).absoluteFilePath() : targetFile;
    m_database.execute(QStringLiteral("VACUUM INTO ?"), {path});
}

void BackupService::restoreFrom(const QString &sourceFile)
{
    // The file the connection opened; before the first opening, the file it
    // would open.
    const QString databaseFile =
        m_database.filePath().isEmpty() ? DbPathProvider::getDatabaseFile() : m_database.filePath();
    const auto refuse = [&](const QString &problem) {
        return StateError(QStringLiteral("%1 cannot be restored: it is not a database of this application (%2).")
                              .arg(sourceFile, problem));
    };

    // A wrong pick must not cost the user the live database: the source is
    // checked, copied beside the database and opened as the application
    // would open it while the database is still open and untouched.
    const QString problem = whyNotOurDatabase(sourceFile);
    if (!problem.isEmpty()) {
        throw refuse(problem);
    }
    const QString copyPath = databaseFile + QStringLiteral(".restoring");
    removeDatabaseFile(copyPath);
    try {
        writeFileAtomically(copyPath, [&](QIODevice &target) { copyFileContent(sourceFile, target); });
        const QString openProblem = whyCopyDoesNotOpen(copyPath);
        if (!openProblem.isEmpty()) {
            throw refuse(openProblem);
        }
    } catch (...) {
        removeDatabaseFile(copyPath);
        throw;
    }

    m_database.close();
    // Closing checkpoints the write-ahead log and removes it; one left behind
    // (a checkpoint that failed) holds pages of the old database, which the
    // engine would lay over the restored file.
    for (const char *suffix : kSideFileSuffixes) {
        const QString sideFile = databaseFile + QLatin1String(suffix);
        if (QFileInfo::exists(sideFile) && !QFile::remove(sideFile)) {
            removeDatabaseFile(copyPath);
            throw CorvidaError(QStringLiteral("Could not remove %1.").arg(sideFile));
        }
    }
    if (std::rename(QFile::encodeName(copyPath).constData(), QFile::encodeName(databaseFile).constData()) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        removeDatabaseFile(copyPath);
        throw CorvidaError(QStringLiteral("Could not replace the database file %1: %2").arg(databaseFile, reason));
    }
}

} // namespace corvida
