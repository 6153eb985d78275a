#include "db/api_config_queries.h"

#include "common/optional_text.h"

#include "db/app_database.h"

#include "common/reasoning_effort.h"

namespace corvida {

AppDatabase &ApiConfigQueries::db()
{
    return static_cast<AppDatabase &>(*this);
}

qint64 ApiConfigQueries::insertApiConfig(const ApiConfigInput &config)
{
    const QString apiKeyHash = config.apiKeyHash.trimmed();
    const QString baseUrl = config.baseUrl.trimmed();
    const QString model = config.model.trimmed();
    const QString effortText = config.reasoningEffort.trimmed();
    const QString effort = effortText.isEmpty() ? QString(ReasoningEffort::medium) : effortText.toLower();
    const std::optional<QString> ttsModel = trimmedOrNull(config.ttsModel);
    const std::optional<QString> sttModel = trimmedOrNull(config.sttModel);

    AppDatabase &database = db();
    auto &configs = database.apiConfigs();
    return database.transaction([&]() -> qint64 {
        // The table's unique key treats NULLs as distinct, so a configuration
        // without speech models would be stored again on every save; the
        // lookup compares them with IS.
        const auto existing = configs.selectFirst(
            configs.col.baseUrl == baseUrl && configs.col.model == model && configs.col.reasoningEffort == effort &&
            configs.col.ttsModel.is(ttsModel) && configs.col.sttModel.is(sttModel) &&
            configs.col.apiKeyHash == apiKeyHash);
        if (existing) {
            return existing->id;
        }
        return configs.insert({.baseUrl = baseUrl,
                               .model = model,
                               .reasoningEffort = effort,
                               .ttsModel = ttsModel,
                               .sttModel = sttModel,
                               .apiKeyHash = apiKeyHash},
                              InsertMode::InsertOrIgnore);
    });
}

std::unique_ptr<QueryStream<std::vector<ApiConfig>>> ApiConfigQueries::watchApiConfigs()
{
    auto &configs = db().apiConfigs();
    return configs.watch({}, {configs.col.createdAt.desc(), configs.col.baseUrl.asc()});
}

int ApiConfigQueries::deleteApiConfigById(qint64 id)
{
    auto &configs = db().apiConfigs();
    return configs.deleteWhere(configs.col.id == id);
}

} // namespace corvida
