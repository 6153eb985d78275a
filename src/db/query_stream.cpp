#include "db/query_stream.h"

#include "db/sql_database.h"

namespace corvida {

QueryStreamBase::QueryStreamBase(SqlDatabase &database, SqlQuery query)
    : m_database(&database), m_query(std::move(query))
{
    for (const QString &table : std::as_const(m_query.tables)) {
        m_tables.insert(table.toLower());
    }
    database.m_streams.append(this);
}

QueryStreamBase::~QueryStreamBase()
{
    if (m_database) {
        m_database->m_streams.removeOne(this);
    }
}

void QueryStreamBase::start()
{
    if (m_started || m_finished) {
        return;
    }
    m_started = true;
    scheduleRun();
}

bool QueryStreamBase::readsAny(const QSet<QString> &tables) const
{
    return m_tables.intersects(tables);
}

void QueryStreamBase::scheduleRun()
{
    if (m_scheduled || m_finished) {
        return;
    }
    m_scheduled = true;
    QMetaObject::invokeMethod(this, [this]() { runNow(); }, Qt::QueuedConnection);
}

void QueryStreamBase::runNow()
{
    m_scheduled = false;
    if (m_finished || !m_database) {
        return;
    }
    if (m_database->inTransaction()) {
        // Reached from an event loop spun inside a transaction: run once it ends.
        m_database->m_deferredStreams.append(QPointer<QueryStreamBase>(this));
        return;
    }
    try {
        consume(m_database->select(m_query));
        m_hasValue = true;
        m_error = nullptr;
    } catch (...) {
        m_error = std::current_exception();
    }
    ++m_runCount;
    if (m_error) {
        emit failed();
    } else {
        emit updated();
    }
}

void QueryStreamBase::finish()
{
    if (m_finished) {
        return;
    }
    m_finished = true;
    m_database = nullptr;
    emit finished();
}

} // namespace corvida
