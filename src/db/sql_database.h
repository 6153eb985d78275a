#pragma once

#include "db/query_stream.h"
#include "db/sql_errors.h"
#include "db/sql_value.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace SQLite {
class Database;
class Statement;
} // namespace SQLite

namespace corvida {

namespace detail {
template <typename T>
struct IsQCoroTask : std::false_type {};
template <typename T>
struct IsQCoroTask<QCoro::Task<T>> : std::true_type {};
} // namespace detail

// The SQL layer's database: one SQLite connection, opened on the first
// operation (never before), used from the UI thread only.
//
// - The first operation runs the opener: it locates the file, creates its
//   folder with the parents, opens it, reads "PRAGMA user_version" and runs
//   the creation step (version 0) or the upgrade step (any version but 0 and
//   the current one), then writes the current version. The upgrade step and
//   its version write run in one transaction, so a failed upgrade leaves the
//   file as it was. Then the settling step runs, whatever the version was.
//   A failure there is kept, and every later operation raises the same error.
// - Every value is bound through "?" placeholders; prepared statements are
//   cached by their text and reused.
// - Writes that change rows wake the watched queries that read the written
//   tables (after the outermost commit, inside a transaction).
// - Transactions are synchronous scopes and nest as savepoints.
// - After close() every operation fails with a StateError.
class SqlDatabase : public QObject {
    Q_OBJECT

public:
    enum class State { Built, Opening, Open, Failed, Closed };
    using FileLocator = std::function<QString()>;

    ~SqlDatabase() override;

    State state() const noexcept { return m_state; }
    // Runs the opener now unless an operation already has; its failure is
    // kept for the next operation, as always. The one exception to the UI
    // thread rule: the start-up runs it on a worker thread while the UI
    // thread waits for the keyring, and nothing touches the database until
    // it has returned.
    void openNow() noexcept;
    // The file the connection opened; empty before the opening.
    const QString &filePath() const noexcept { return m_filePath; }

    // Runs one raw statement as written, with its values bound, and returns
    // the number of rows it changed. A raw statement wakes no watched query
    // unless it names the tables it writes.
    int execute(const QString &sql, const SqlValues &args = {}, const QStringList &writtenTables = {});

    // Runs a select and returns its rows, read by column name.
    std::vector<SqlRow> select(const SqlQuery &query);

    // A watched query over any select; `mapper` turns each run's rows into T.
    template <typename T>
    std::unique_ptr<QueryStream<T>> watch(SqlQuery query, std::function<T(std::vector<SqlRow>)> mapper)
    {
        return std::make_unique<QueryStream<T>>(*this, std::move(query), std::move(mapper));
    }
    std::unique_ptr<QueryStream<std::vector<SqlRow>>> watch(SqlQuery query);

    // Runs `work` in a transaction: "BEGIN TRANSACTION", the work, "COMMIT
    // TRANSACTION"; when the work throws, "ROLLBACK TRANSACTION" and the
    // work's error goes on to the caller. Inside another transaction it runs
    // as a savepoint that is released on success and rolled back to on
    // failure, leaving the outer transaction's other work in place. Returns
    // the work's result. The work is synchronous: never co_await inside it.
    // When the engine itself rolls the whole transaction back after a
    // failure (disk full, I/O error), every later statement of the work fails
    // until the outermost scope ends, which then fails too.
    template <typename Work>
    auto transaction(Work &&work)
    {
        using Result = std::invoke_result_t<Work &>;
        static_assert(!detail::IsQCoroTask<std::remove_cvref_t<Result>>::value,
                      "A transaction's work is synchronous; a coroutine would leave the transaction open.");
        beginTransaction();
        if constexpr (std::is_void_v<Result>) {
            try {
                work();
            } catch (...) {
                rollbackTransaction();
                throw;
            }
            commitTransaction();
        } else {
            std::optional<std::remove_cvref_t<Result>> result;
            try {
                result.emplace(work());
            } catch (...) {
                rollbackTransaction();
                throw;
            }
            commitTransaction();
            return std::move(*result);
        }
    }

    // A batch: several writes that succeed or fail together (one transaction).
    template <typename Work>
    void batch(Work &&work)
    {
        transaction([&]() { work(); });
    }

    bool inTransaction() const noexcept { return m_transactionDepth > 0; }
    int transactionDepth() const noexcept { return m_transactionDepth; }

    // Closes the connection for good: watched queries end with finished(),
    // every later operation fails. Not allowed inside a transaction.
    void close();

    // Sees the text of every statement before it runs (tests, diagnostics).
    void setStatementObserver(std::function<void(const QString &)> observer);

    // The table layer's write: runs one statement and, when it changed rows,
    // announces the written table (its lower-case name) to the watched
    // queries; with an empty name the caller announces it, once for a batch.
    struct WriteResult {
        int changes = 0;
        qint64 lastInsertRowId = 0;
        // The first column of the first row a RETURNING clause gave.
        std::optional<qint64> returned;
    };
    WriteResult write(const QString &sql, const SqlValues &args, const QString &lowerCaseTable);

    // Tells the watched queries that rows of these tables changed.
    void notifyTablesChanged(const QStringList &tables);
    void notifyTableChanged(const QString &lowerCaseTable);

    static constexpr const char *kClosedMessage = "The database is closed.";
    static constexpr const char *kTransactionLostMessage =
        "The database rolled the transaction back after an earlier failure; none of its work was saved.";

protected:
    SqlDatabase(FileLocator locateFile, QObject *parent = nullptr);

    // The schema version this program writes into user_version.
    virtual int schemaVersion() const = 0;
    // Fills a new file (user_version 0).
    virtual void createSchema() = 0;
    // Brings a file at any other version to schemaVersion(); runs inside a
    // transaction, so it must not change PRAGMAs that a transaction ignores.
    virtual void upgradeSchema(int fromVersion, int toVersion) = 0;
    // Runs at every opening, after the creation or upgrade step, with the
    // version the file had when it was opened: for what every file must hold
    // whatever its history. Default: nothing.
    virtual void settleSchema(int openedVersion) { Q_UNUSED(openedVersion) }

    // Ends the streams and drops the connection; derived destructors call it
    // first, so no stream's finished() listener meets a half-destroyed object.
    void shutDown() noexcept;

private:
    friend class QueryStreamBase;

    SQLite::Database &connection();
    void open();
    void useWriteAheadLog();
    struct Prepared;
    std::shared_ptr<Prepared> prepared(const QString &sql);
    template <typename Step>
    void run(const QString &sql, const SqlValues &args, Step &&step);
    void beginTransaction();
    void commitTransaction();
    void rollbackTransaction() noexcept;
    void noteEngineRollback() noexcept;
    void finishTransaction(bool committed);
    void scheduleStreams(const QSet<QString> &tables);
    void finishStreams();
    void dropConnection() noexcept;

    FileLocator m_locateFile;
    State m_state = State::Built;
    std::exception_ptr m_failure;
    QString m_filePath;
    std::unique_ptr<SQLite::Database> m_connection;
    QHash<QString, std::shared_ptr<Prepared>> m_statements;
    std::vector<std::string> m_textBuffers;
    std::function<void(const QString &)> m_observer;
    int m_transactionDepth = 0;
    // The engine rolled the whole transaction back on its own (a full disk,
    // an I/O error, no memory): every statement fails until the outermost
    // scope ends, so none of the rest of the work commits on its own.
    bool m_transactionLost = false;
    QSet<QString> m_pendingTables;
    QList<QueryStreamBase *> m_streams;
    QList<QPointer<QueryStreamBase>> m_deferredStreams;
};

} // namespace corvida
