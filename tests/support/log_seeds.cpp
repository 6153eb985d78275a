#include "support/log_seeds.h"

#include "common/time_format.h"
#include "db/app_database.h"
#include "security/log_crypto_service.h"
#include "services/logs/llm_call_repository.h"
#include "support/test_env.h"

#include <QFile>

namespace corvida::test {

void openLogCrypto(qint64 userId, const QString &role, const QString &password)
{
    run(LogCryptoService::instance().activate(password, role, userId));
}

LlmCallRecord sampleLlmCall(const QString &hash, qint64 teacherId, std::optional<qint64> studentId,
                            const QString &prompt, const QString &reply)
{
    LlmCallRecord c;
    c.callHash = hash;
    c.promptName = QStringLiteral("learn_explain");
    c.renderedPrompt = prompt;
    c.model = QStringLiteral("gpt-4.1");
    c.baseUrl = QStringLiteral("https://api.openai.com/v1");
    c.mode = QStringLiteral("LIVE_RECORD");
    c.responseText = reply;
    c.responseJson = reply;
    c.parseValid = true;
    c.latencyMs = 1830;
    c.teacherId = teacherId;
    c.studentId = studentId;
    c.courseVersionId = 1;
    c.kpKey = QStringLiteral("2.1");
    c.action = QStringLiteral("learn");
    return c;
}

LlmLogAppend sampleLlmLogLine(const std::optional<QString> &hash, const QString &status, qint64 teacherId,
                              std::optional<qint64> studentId)
{
    LlmLogAppend row;
    row.action = QStringLiteral("learn");
    row.baseUrl = QStringLiteral("https://api.openai.com/v1");
    row.courseVersionId = 1;
    row.kpKey = QStringLiteral("2.1");
    row.mode = QStringLiteral("LIVE_RECORD");
    row.model = QStringLiteral("gpt-4.1");
    row.promptName = QStringLiteral("learn_explain");
    row.status = status;
    row.teacherId = teacherId;
    row.studentId = studentId;
    row.callHash = hash;
    return row;
}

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
