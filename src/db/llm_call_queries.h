#pragma once

// The recorded LLM calls as the log viewer lists them. Recording and replay
// go through LlmCallRepository (services/llm_call_repository.h).

#include "db/llm_call_log_row.h"

#include <vector>

namespace corvida {

class AppDatabase;

// A base of AppDatabase: call these on the database object.
class LlmCallQueries {
public:
    // Every recorded call with its teacher's and student's user names, newest
    // first; the encrypted texts are left as stored.
    std::vector<LlmCallLogRow> getLlmLogEntries();

protected:
    LlmCallQueries() = default;
    ~LlmCallQueries() = default;

private:
    AppDatabase &db();
};

} // namespace corvida
