/*
 * Hands LLM log records to the log repository: each record is turned into the repository's own row
 * type, and the append is awaited before the sink's coroutine ends.
 */
#include "llm/llm_log_repository_sink.h"

#include "services/llm_log_repository.h"

namespace corvida {

namespace {

// Strings are moved out of the by-value record, numbers and flags copied. The fields are matched
// by hand, so one added to both types stays at its default in the row until it is assigned here
// too.
LlmLogAppend toAppend(LlmLogRecord entry)
{
    LlmLogAppend row;
    row.action = std::move(entry.action);
    row.baseUrl = std::move(entry.baseUrl);
    row.courseVersionId = entry.courseVersionId;
    row.kpKey = std::move(entry.kpKey);
    row.mode = std::move(entry.mode);
    row.model = std::move(entry.model);
    row.promptName = std::move(entry.promptName);
    row.sessionId = entry.sessionId;
    row.status = std::move(entry.status);
    row.teacherId = entry.teacherId;
    row.attempt = entry.attempt;
    row.backoffMs = entry.backoffMs;
    row.latencyMs = entry.latencyMs;
    row.renderedChars = entry.renderedChars;
    row.responseChars = entry.responseChars;
    row.studentId = entry.studentId;
    row.callHash = std::move(entry.callHash);
    row.parseError = std::move(entry.parseError);
    row.reasoningText = std::move(entry.reasoningText);
    row.retryReason = std::move(entry.retryReason);
    row.dbWriteOk = entry.dbWriteOk;
    row.parseValid = entry.parseValid;
    row.uiCommitOk = entry.uiCommitOk;
    return row;
}

} // namespace

LlmLogRepositorySink::LlmLogRepositorySink(std::shared_ptr<LlmLogRepository> repository)
    : m_repository(std::move(repository))
{
}

QCoro::Task<void> LlmLogRepositorySink::appendEntry(LlmLogRecord entry)
{
    // The repository, not this sink, is what the queued row needs.
    const std::shared_ptr<LlmLogRepository> repository = m_repository;
    // The record sits in this coroutine's frame, so the caller's own may go meanwhile. An
    // exception from the append comes out at the co_await below.
    QCoro::Task<void> appending = repository->appendEntry(toAppend(std::move(entry)));
    co_await std::move(appending);
}

} // namespace corvida
