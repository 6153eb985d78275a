#pragma once

#include "common/errors.h"
#include "db/sql_value.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace corvida {

class SqlDatabase;

// A select with the values bound to its placeholders and the tables it
// reads (which decide when a watched query runs again).
struct SqlQuery {
    QString sql;
    SqlValues args;
    QStringList tables;
};

// A watched query: it runs when it is first listened to and again, queued on
// the event loop, after every write through the database layer that changed
// rows of a table it reads (after the outermost commit for writes inside a
// transaction). Several writes before the re-run give one run. A failed run
// is reported through failed(); closing the database ends the stream with
// finished().
class QueryStreamBase : public QObject {
    Q_OBJECT

public:
    ~QueryStreamBase() override;

    const SqlQuery &query() const noexcept { return m_query; }
    bool isStarted() const noexcept { return m_started; }
    bool isFinished() const noexcept { return m_finished; }
    bool hasValue() const noexcept { return m_hasValue; }
    // The failure of the last run, or null after a successful one.
    std::exception_ptr error() const noexcept { return m_error; }
    // How many runs have completed (successful or failed).
    int runCount() const noexcept { return m_runCount; }

    // Schedules the first run; later calls do nothing. listen() calls it.
    void start();

signals:
    // A run succeeded; the typed stream's value() holds its result.
    void updated();
    // A run failed; error() holds the failure.
    void failed();
    // The database was closed or destroyed: no further runs.
    void finished();

protected:
    QueryStreamBase(SqlDatabase &database, SqlQuery query);
    // Turns the rows of one run into the stream's value; may throw.
    virtual void consume(std::vector<SqlRow> rows) = 0;

private:
    friend class SqlDatabase;

    bool readsAny(const QSet<QString> &tables) const;
    void scheduleRun();
    void runNow();
    void finish();

    QPointer<SqlDatabase> m_database;
    SqlQuery m_query;
    QSet<QString> m_tables;
    bool m_started = false;
    bool m_scheduled = false;
    bool m_finished = false;
    bool m_hasValue = false;
    int m_runCount = 0;
    std::exception_ptr m_error;
};

// A watched query whose rows are mapped to T (a list of records, one
// optional record, or anything else).
template <typename T>
class QueryStream final : public QueryStreamBase {
public:
    using Mapper = std::function<T(std::vector<SqlRow>)>;

    QueryStream(SqlDatabase &database, SqlQuery query, Mapper mapper)
        : QueryStreamBase(database, std::move(query)), m_mapper(std::move(mapper))
    {
    }

    // The result of the last successful run; throws StateError before the first.
    const T &value() const
    {
        if (!m_value) {
            throw StateError(QStringLiteral("The watched query has no result yet."));
        }
        return *m_value;
    }

    // Calls onValue with every result while `context` lives, and starts the
    // stream. A listener that joins after a result exists gets that result
    // first (queued).
    template <typename OnValue>
    void listen(QObject *context, OnValue onValue)
    {
        listen(context, std::move(onValue), [](const std::exception_ptr &) {});
    }

    // As above, with onError(std::exception_ptr) for failed runs.
    template <typename OnValue, typename OnError>
    void listen(QObject *context, OnValue onValue, OnError onError)
    {
        std::function<void(const T &)> valueCallback = std::move(onValue);
        std::function<void(const std::exception_ptr &)> errorCallback = std::move(onError);
        QObject::connect(this, &QueryStreamBase::updated, context, [this, valueCallback]() { valueCallback(*m_value); });
        QObject::connect(this, &QueryStreamBase::failed, context, [this, errorCallback]() { errorCallback(error()); });
        if (isStarted() && m_value) {
            QMetaObject::invokeMethod(
                context,
                [guard = QPointer<QueryStreamBase>(this), valueCallback]() {
                    if (guard) {
                        valueCallback(static_cast<QueryStream *>(guard.data())->value());
                    }
                },
                Qt::QueuedConnection);
        }
        start();
    }

protected:
    void consume(std::vector<SqlRow> rows) override { m_value.emplace(m_mapper(std::move(rows))); }

private:
    Mapper m_mapper;
    std::optional<T> m_value;
};

} // namespace corvida
