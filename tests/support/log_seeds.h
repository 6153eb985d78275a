#pragma once

// Recorded LLM calls and LLM log lines as the application writes them (texts
// sealed by the process's LogCryptoService for the signed-in user), with the
// times a test needs.

#include "llm/llm_service_ports.h"
#include "services/logs/llm_log_repository.h"

#include <QDateTime>
#include <QString>

#include <vector>

namespace corvida {
class AppDatabase;
}

namespace corvida::test {

// Opens the process's log crypto for `userId` as `role`, as a sign-in does.
void openLogCrypto(qint64 userId, const QString &role, const QString &password = QStringLiteral("pw"));

// The LLM log at a fixed file.
class FixedLlmLogPath : public LlmLogPathSource {
public:
    explicit FixedLlmLogPath(QString path) : m_path(std::move(path)) {}
    QString llmLogPath() override { return m_path; }

private:
    QString m_path;
};

// A call of "learn_explain" on gpt-4.1 in LIVE_RECORD mode, knowledge point
// "2.1", action "learn", its reply parsed, by the teacher for the student.
LlmCallRecord sampleLlmCall(const QString &hash, qint64 teacherId, std::optional<qint64> studentId,
                            const QString &prompt, const QString &reply);
// A log line of the same call with this status and nothing optional.
LlmLogAppend sampleLlmLogLine(const std::optional<QString> &hash, const QString &status, qint64 teacherId,
                              std::optional<qint64> studentId);

// A recorded call as the LLM client stores it (through LlmCallRepository),
// then dated `createdAt`; returns its id.
qint64 storeLlmCall(AppDatabase &db, const LlmCallRecord &call, const QDateTime &createdAt);

// Rewrites the "created_at" of the file's lines, in file order, to `times`
// (a line past the list keeps its own).
void setLogLineTimes(const QString &path, const std::vector<QDateTime> &times);

} // namespace corvida::test
