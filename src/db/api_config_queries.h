#pragma once

// The provider configurations saved from the settings page.

#include "db/query_stream.h"
#include "db/tables_prompts_settings.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace corvida {

class AppDatabase;

// A configuration to save; never the API key itself, only the hash of the
// trimmed key.
struct ApiConfigInput {
    QString apiKeyHash{};
    QString baseUrl{};
    QString model{};
    QString reasoningEffort{};
    std::optional<QString> sttModel{};
    std::optional<QString> ttsModel{};
};

// A base of AppDatabase: call these on the database object.
class ApiConfigQueries {
public:
    // Stores a configuration at most once: no row is added when one agrees in
    // all six values, a missing speech model matching a missing one. Texts
    // are trimmed (the base URL keeps a trailing "/"), a blank effort becomes
    // "medium" and any other is lower-cased; blank speech models are stored
    // as NULL. Returns the new row's id, or the id of the row already stored.
    qint64 insertApiConfig(const ApiConfigInput &config);
    // Every configuration, newest first, then by base URL.
    std::unique_ptr<QueryStream<std::vector<ApiConfig>>> watchApiConfigs();
    // Rows deleted. The API key stays in the protected store.
    int deleteApiConfigById(qint64 id);

protected:
    ApiConfigQueries() = default;
    ~ApiConfigQueries() = default;

private:
    AppDatabase &db();
};

} // namespace corvida
