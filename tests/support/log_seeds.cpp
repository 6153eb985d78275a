#include "support/log_seeds.h"

#include "common/time_format.h"
#include "db/app_database.h"
#include "security/log_crypto_service.h"
#include "services/logs/llm_call_repository.h"
#include "support/test_env.h"

#include <QFile>

namespace corvida::test {

qint64 storeLlmCall(AppDatabase &db, const LlmCallRecord &call, const QDateTime &createdAt)
{
    LlmCallRepository repository(db, LogCryptoService::instance());
    const qint64 id = run(repository.insert(call));
    db.llmCalls().update({.createdAt = createdAt}, db.llmCalls().col.id == id);
    return id;
}

void setLogLineTimes(const QString &path, const std::vector<QDateTime> &times)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw StateError(QStringLiteral("Cannot read ") + path);
    }
    const QList<QByteArray> lines = file.readAll().split('\n');
    file.close();
    QByteArray out;
    std::size_t index = 0;
    for (const QByteArray &line : lines) {
        if (line.trimmed().isEmpty()) {
            continue;
        }
        if (index < times.size()) {
            Json row = parseJson(line);
            row["created_at"] = toStd(formatLocalLogTimestamp(times[index].toMSecsSinceEpoch() * 1000));
            out += dumpJsonUtf8(row);
        } else {
            out += line;
        }
        out += '\n';
        ++index;
    }
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(out) != out.size()) {
        throw StateError(QStringLiteral("Cannot write ") + path);
    }
}

} // namespace corvida::test
