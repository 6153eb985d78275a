#pragma once

#include "llm/llm_service_ports.h"

#include <memory>

namespace corvida {

class LlmLogRepository;

// The LLM client's log rows written to llm_logs.jsonl.
class LlmLogRepositorySink : public LlmLogSink {
public:
    explicit LlmLogRepositorySink(std::shared_ptr<LlmLogRepository> repository);

    QCoro::Task<void> appendEntry(LlmLogRecord entry) override;

private:
    std::shared_ptr<LlmLogRepository> m_repository;
};

} // namespace corvida
