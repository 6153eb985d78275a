#include "services/logs/llm_log_repository_sink.h"

#include "services/logs/llm_log_repository.h"

namespace corvida {


LlmLogRepositorySink::LlmLogRepositorySink(std::shared_ptr<LlmLogRepository> repository)
    : m_repository(std::move(repository))
{
}

QCoro::Task<void> LlmLogRepositorySink::appendEntry(LlmLogRecord entry)
{
    // The repository, not this sink, is what the queued row needs.
    const std::shared_ptr<LlmLogRepository> repository = m_repository;
    QCoro::Task<void> appending = repository->appendEntry(std::move(entry));
    co_await std::move(appending);
}

} // namespace corvida
