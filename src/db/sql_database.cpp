#include "db/sql_database.h"

#include "common/errors.h"
#include "common/utf8.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <sqlite3.h>

#include <QDir>

#include <cctype>
#include <QFileInfo>

namespace corvida {

namespace {

// Prepared statements kept at most; texts are built from declarations, so
// the set is small, but raw statements could grow it without bound.
constexpr int kStatementCacheLimit = 256;

[[noreturn]] void rethrowEngineError(const SQLite::Exception &error)
{
    throw DatabaseError(QString::fromUtf8(error.what()), error.getErrorCode(), error.getExtendedErrorCode());
}

SqlValue columnValue(const SQLite::Statement &statement, int index)
{
    const SQLite::Column column = statement.getColumn(index);
    switch (column.getType()) {
    case SQLITE_INTEGER:
        return SqlValue(qint64(column.getInt64()));
    case SQLITE_FLOAT:
        return SqlValue(column.getDouble());
    case SQLITE_TEXT:
        return SqlValue(QString::fromUtf8(column.getText(), column.getBytes()));
    case SQLITE_BLOB:
        return SqlValue(QByteArray(static_cast<const char *>(column.getBlob()), column.getBytes()));
    default:
        return SqlValue();
    }
}

// Text goes in as UTF-8 from `textBuffer`, which the caller keeps unchanged
// until the statement has run and its bindings are cleared (the engine reads
// it in place).
void bindValue(SQLite::Statement &statement, int index, const SqlValue &value, std::string &textBuffer)
{
    switch (value.kind()) {
    case SqlValue::Kind::Null:
        statement.bind(index);
        break;
    case SqlValue::Kind::Integer:
        statement.bind(index, int64_t(value.integer()));
        break;
    case SqlValue::Kind::Real:
        statement.bind(index, value.real());
        break;
    case SqlValue::Kind::Text:
        encodeUtf8(value.text(), textBuffer);
        statement.bindNoCopy(index, textBuffer);
        break;
    case SqlValue::Kind::Blob:
        statement.bind(index, value.blob().constData(), int(value.blob().size()));
        break;
    }
}

// The engine prepares only the first statement of a text and would drop the
// rest without a word; a text with more than one is refused instead.
void refuseSecondStatement(SQLite::Database &database, const std::string &text)
{
    sqlite3_stmt *statement = nullptr;
    const char *tail = nullptr;
    const int result = sqlite3_prepare_v2(database.getHandle(), text.c_str(), int(text.size()), &statement, &tail);
    sqlite3_finalize(statement);
    if (result != SQLITE_OK || tail == nullptr) {
        return; // the real preparation reports the engine's error
    }
    for (; *tail != '\0'; ++tail) {
        if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') {
            throw DatabaseError(QStringLiteral("Only one SQL statement can run at a time: %1")
                                    .arg(QString::fromStdString(text)));
        }
    }
}

QString savepointName(int depth)
{
    return QStringLiteral("corvida_savepoint_%1").arg(depth);
}

} // namespace

// A cached statement with the column names of its result, which every run of
// a select would otherwise spell out again for its rows.
struct SqlDatabase::Prepared {
    Prepared(SQLite::Database &database, const std::string &text) : statement(database, text) {}

    // The names of the columns of the result under way. The engine prepares
    // a statement again after a schema change, and "SELECT *" then names
    // other columns, so the kept names are checked against the engine's.
    const std::shared_ptr<const SqlColumnNames> &columnNames()
    {
        const int count = statement.getColumnCount();
        bool same = names && int(engineNames.size()) == count;
        for (int i = 0; same && i < count; ++i) {
            same = engineNames[std::size_t(i)] == statement.getColumnName(i);
        }
        if (!same) {
            engineNames.clear();
            QStringList list;
            list.reserve(count);
            for (int i = 0; i < count; ++i) {
                engineNames.emplace_back(statement.getColumnName(i));
                list << QString::fromStdString(engineNames.back());
            }
            names = std::make_shared<const SqlColumnNames>(std::move(list));
        }
        return names;
    }

    SQLite::Statement statement;
    std::vector<std::string> engineNames;
    std::shared_ptr<const SqlColumnNames> names;
};

SqlDatabase::SqlDatabase(FileLocator locateFile, QObject *parent)
    : QObject(parent), m_locateFile(std::move(locateFile))
{
}

SqlDatabase::~SqlDatabase()
{
    shutDown();
}

void SqlDatabase::shutDown() noexcept
{
    m_state = State::Closed;
    m_pendingTables.clear();
    dropConnection();
    finishStreams();
}

void SqlDatabase::setStatementObserver(std::function<void(const QString &)> observer)
{
    m_observer = std::move(observer);
}

SQLite::Database &SqlDatabase::connection()
{
    switch (m_state) {
    case State::Open:
    case State::Opening: // the creation or upgrade step at work
        return *m_connection;
    case State::Failed:
        std::rethrow_exception(m_failure);
    case State::Closed:
        throw StateError(QLatin1String(kClosedMessage));
    case State::Built:
        break;
    }
    open();
    return *m_connection;
}

void SqlDatabase::openNow() noexcept
{
    if (m_state != State::Built) {
        return;
    }
    try {
        open();
    } catch (...) {
        // Kept in m_failure; the next operation raises it.
    }
}

void SqlDatabase::open()
{
    m_state = State::Opening;
    try {
        const QString path = m_locateFile();
        const QDir folder = QFileInfo(path).absoluteDir();
        if (!folder.exists() && !QDir().mkpath(folder.absolutePath())) {
            throw DatabaseError(QStringLiteral("Cannot create the folder %1.").arg(folder.absolutePath()),
                                SQLITE_CANTOPEN, SQLITE_CANTOPEN);
        }
        try {
            m_connection = std::make_unique<SQLite::Database>(path.toStdString(),
                                                              SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        } catch (const SQLite::Exception &error) {
            rethrowEngineError(error);
        }
        m_filePath = path;
        const std::vector<SqlRow> version = select({QStringLiteral("PRAGMA user_version;"), {}, {}});
        const int current = version.empty() ? 0 : int(version.front().integer(QStringLiteral("user_version")));
        const int target = schemaVersion();
        const QString writeVersion = QStringLiteral("PRAGMA user_version = %1;").arg(target);
        if (current == 0) {
            // A new file has nothing to keep as it was: it takes the log
            // first, so that its tables are not each synced to disk on their
            // own through a rollback journal.
            useWriteAheadLog();
            createSchema();
            execute(writeVersion);
        } else if (current < target) {
            // The steps and the new version commit together: a step that
            // fails leaves the file exactly as it was, at its old version,
            // so a later start can run the whole upgrade again. A file from a
            // newer build is used as it is and keeps its version: lowered, it
            // would make that build run its own upgrade steps on it again.
            transaction([&] {
                upgradeSchema(current, target);
                execute(writeVersion);
            });
        }
        settleSchema(current);
        useWriteAheadLog();
        m_state = State::Open;
    } catch (...) {
        m_failure = std::current_exception();
        m_state = State::Failed;
        dropConnection();
        throw;
    }
}

void SqlDatabase::useWriteAheadLog()
{
    // Commits append to a write-ahead log that is synced at checkpoints, not
    // at every commit: the tutoring screen writes on every streamed flush. A
    // killed program still keeps every committed write (only a power cut may
    // lose the last ones), and readers never block the writer. Set after the
    // creation or upgrade step, so a failed upgrade leaves the file exactly
    // as it was; connection set-up, so no statement observer sees it.
    try {
        m_connection->exec("PRAGMA journal_mode = WAL");
        m_connection->exec("PRAGMA synchronous = NORMAL");
    } catch (const SQLite::Exception &error) {
        rethrowEngineError(error);
    }
}

void SqlDatabase::dropConnection() noexcept
{
    m_statements.clear();
    m_connection.reset();
}

std::shared_ptr<SqlDatabase::Prepared> SqlDatabase::prepared(const QString &sql)
{
    SQLite::Database &database = connection();
    if (auto found = m_statements.constFind(sql); found != m_statements.cend()) {
        return found.value();
    }
    if (m_statements.size() >= kStatementCacheLimit) {
        m_statements.clear();
    }
    const std::string text = sql.toStdString();
    refuseSecondStatement(database, text);
    std::shared_ptr<Prepared> statement;
    try {
        statement = std::make_shared<Prepared>(database, text);
    } catch (const SQLite::Exception &error) {
        rethrowEngineError(error);
    }
    m_statements.insert(sql, statement);
    return statement;
}

template <typename Step>
void SqlDatabase::run(const QString &sql, const SqlValues &args, Step &&step)
{
    if (m_transactionLost) {
        throw DatabaseError(QLatin1String(kTransactionLostMessage), SQLITE_ABORT, SQLITE_ABORT);
    }
    const std::shared_ptr<Prepared> cached = prepared(sql);
    SQLite::Statement *const statement = &cached->statement;
    if (m_observer) {
        m_observer(sql);
    }
    try {
        if (int(args.size()) != statement->getBindParameterCount()) {
            throw DatabaseError(QStringLiteral("The statement takes %1 values but was given %2: %3")
                                    .arg(statement->getBindParameterCount())
                                    .arg(args.size())
                                    .arg(sql));
        }
        // The text buffers stay put until the bindings are cleared below;
        // a statement run from inside this one (an observer's) takes its own.
        std::vector<std::string> texts = std::exchange(m_textBuffers, {});
        if (texts.size() < args.size()) {
            texts.resize(args.size());
        }
        try {
            for (std::size_t i = 0; i < args.size(); ++i) {
                bindValue(*statement, int(i) + 1, args[i], texts[i]);
            }
            step(*cached);
        } catch (...) {
            // Reset whatever happens, so that no statement keeps a read open
            // or a binding into the buffers.
            statement->tryReset();
            statement->clearBindings();
            m_textBuffers = std::move(texts);
            throw;
        }
        statement->reset();
        statement->clearBindings();
        m_textBuffers = std::move(texts);
    } catch (const SQLite::Exception &error) {
        // Reset whatever happens, so that no statement keeps a read open.
        statement->tryReset();
        noteEngineRollback();
        rethrowEngineError(error);
    }
}

int SqlDatabase::execute(const QString &sql, const SqlValues &args, const QStringList &writtenTables)
{
    SQLite::Database &database = connection();
    const int before = database.getTotalChanges();
    run(sql, args, [](Prepared &prepared) {
        while (prepared.statement.executeStep()) {
        }
    });
    const int changed = database.getTotalChanges() - before;
    if (changed > 0) {
        notifyTablesChanged(writtenTables);
    }
    return changed;
}

SqlDatabase::WriteResult SqlDatabase::write(const QString &sql, const SqlValues &args,
                                            const QString &lowerCaseTable)
{
    SQLite::Database &database = connection();
    const int before = database.getTotalChanges();
    WriteResult result;
    run(sql, args, [&result](Prepared &prepared) {
        SQLite::Statement &statement = prepared.statement;
        while (statement.executeStep()) {
            if (!result.returned && statement.getColumnCount() > 0) {
                result.returned = statement.getColumn(0).getInt64();
            }
        }
    });
    result.changes = database.getTotalChanges() - before;
    if (result.changes > 0) {
        result.lastInsertRowId = database.getLastInsertRowid();
        if (!lowerCaseTable.isEmpty()) {
            notifyTableChanged(lowerCaseTable);
        }
    }
    return result;
}

std::vector<SqlRow> SqlDatabase::select(const SqlQuery &query)
{
    std::vector<SqlRow> rows;
    run(query.sql, query.args, [&rows](Prepared &prepared) {
        SQLite::Statement &statement = prepared.statement;
        std::shared_ptr<const SqlColumnNames> names;
        const int count = statement.getColumnCount();
        while (statement.executeStep()) {
            if (!names) {
                names = prepared.columnNames();
            }
            std::vector<SqlValue> values;
            values.reserve(std::size_t(count));
            for (int i = 0; i < count; ++i) {
                values.push_back(columnValue(statement, i));
            }
            rows.emplace_back(names, std::move(values));
        }
    });
    return rows;
}

std::unique_ptr<QueryStream<std::vector<SqlRow>>> SqlDatabase::watch(SqlQuery query)
{
    return watch<std::vector<SqlRow>>(std::move(query), [](std::vector<SqlRow> rows) { return rows; });
}

void SqlDatabase::beginTransaction()
{
    if (m_transactionDepth == 0) {
        execute(QStringLiteral("BEGIN TRANSACTION"));
    } else {
        execute(QStringLiteral("SAVEPOINT ") + savepointName(m_transactionDepth));
    }
    ++m_transactionDepth;
}

void SqlDatabase::commitTransaction()
{
    const int depth = m_transactionDepth;
    try {
        if (depth == 1) {
            execute(QStringLiteral("COMMIT TRANSACTION"));
        } else {
            execute(QStringLiteral("RELEASE SAVEPOINT ") + savepointName(depth - 1));
        }
    } catch (...) {
        rollbackTransaction();
        throw;
    }
    --m_transactionDepth;
    if (m_transactionDepth == 0) {
        finishTransaction(true);
    }
}

void SqlDatabase::noteEngineRollback() noexcept
{
    if (m_transactionDepth > 0 && m_connection && sqlite3_get_autocommit(m_connection->getHandle()) != 0) {
        m_transactionLost = true;
    }
}

void SqlDatabase::rollbackTransaction() noexcept
{
    const int depth = m_transactionDepth;
    // The work's error is what the caller needs, not the rollback's; a
    // transaction the engine has already rolled back has nothing to undo.
    if (!m_transactionLost) {
        try {
            if (depth == 1) {
                execute(QStringLiteral("ROLLBACK TRANSACTION"));
            } else {
                execute(QStringLiteral("ROLLBACK TO SAVEPOINT ") + savepointName(depth - 1));
                execute(QStringLiteral("RELEASE SAVEPOINT ") + savepointName(depth - 1));
            }
        } catch (...) {
        }
    }
    --m_transactionDepth;
    if (m_transactionDepth == 0) {
        finishTransaction(false);
    }
}

void SqlDatabase::finishTransaction(bool committed)
{
    m_transactionLost = false;
    const QSet<QString> tables = std::exchange(m_pendingTables, {});
    if (committed && !tables.isEmpty()) {
        scheduleStreams(tables);
    }
    const QList<QPointer<QueryStreamBase>> deferred = std::exchange(m_deferredStreams, {});
    for (const QPointer<QueryStreamBase> &stream : deferred) {
        if (stream) {
            stream->scheduleRun();
        }
    }
}

void SqlDatabase::notifyTableChanged(const QString &lowerCaseTable)
{
    if (inTransaction()) {
        m_pendingTables.insert(lowerCaseTable);
        return;
    }
    scheduleStreams(QSet<QString>{lowerCaseTable});
}

void SqlDatabase::notifyTablesChanged(const QStringList &tables)
{
    QSet<QString> names;
    for (const QString &table : tables) {
        names.insert(table.toLower());
    }
    if (names.isEmpty()) {
        return;
    }
    if (inTransaction()) {
        m_pendingTables.unite(names);
        return;
    }
    scheduleStreams(names);
}

void SqlDatabase::scheduleStreams(const QSet<QString> &tables)
{
    for (QueryStreamBase *stream : std::as_const(m_streams)) {
        if (stream->isStarted() && stream->readsAny(tables)) {
            stream->scheduleRun();
        }
    }
}

void SqlDatabase::close()
{
    if (inTransaction()) {
        throw StateError(QStringLiteral("The database cannot be closed inside a transaction."));
    }
    shutDown();
}

void SqlDatabase::finishStreams()
{
    const QList<QueryStreamBase *> streams = std::exchange(m_streams, {});
    QList<QPointer<QueryStreamBase>> guarded;
    for (QueryStreamBase *stream : streams) {
        stream->m_database = nullptr;
        guarded << QPointer<QueryStreamBase>(stream);
    }
    for (const QPointer<QueryStreamBase> &stream : guarded) {
        if (stream) {
            stream->finish();
        }
    }
}

} // namespace corvida
