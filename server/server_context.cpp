#include "server/server_context.h"

#include <QDateTime>

#include <cstdio>

namespace corvida::server {

ServerContext::ServerContext(ServerOptions options, ServerDatabase &database)
    : m_options(std::move(options)), m_database(&database)
{
}

qint64 ServerContext::now() const
{
    return m_options.clock ? m_options.clock() : QDateTime::currentSecsSinceEpoch();
}

qint64 ServerContext::nowMilliseconds() const
{
    return m_options.clock ? m_options.clock() * 1000 : QDateTime::currentMSecsSinceEpoch();
}

void ServerContext::log(const QString &line) const
{
    if (m_options.logSink) {
        m_options.logSink(line);
        return;
    }
    const QByteArray utf8 = line.toUtf8();
    std::fprintf(stderr, "%s\n", utf8.constData());
    std::fflush(stderr);
}

} // namespace corvida::server
