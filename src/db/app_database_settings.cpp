// Saved API configurations and the LLM log listing.

#include "db/app_database.h"

#include "llm/reasoning_effort.h"

namespace corvida {

namespace {

std::optional<QString> trimmedOrNull(const std::optional<QString> &value)
{
    if (!value) {
        return std::nullopt;
    }
    const QString trimmed = value->trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    return trimmed;
}

} // namespace

qint64 AppDatabase::insertApiConfig(const ApiConfigInput &config)
{
    const QString apiKeyHash = config.apiKeyHash.trimmed();
    const QString baseUrl = config.baseUrl.trimmed();
    const QString model = config.model.trimmed();
    const QString effortText = config.reasoningEffort.trimmed();
    const QString effort = effortText.isEmpty() ? QString(ReasoningEffort::medium) : effortText.toLower();
    const std::optional<QString> ttsModel = trimmedOrNull(config.ttsModel);
    const std::optional<QString> sttModel = trimmedOrNull(config.sttModel);

    auto &configs = apiConfigs();
    return transaction([&]() -> qint64 {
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

std::unique_ptr<QueryStream<std::vector<ApiConfig>>> AppDatabase::watchApiConfigs()
{
    auto &configs = apiConfigs();
    return configs.watch({}, {configs.col.createdAt.desc(), configs.col.baseUrl.asc()});
}

int AppDatabase::deleteApiConfigById(qint64 id)
{
    auto &configs = apiConfigs();
    return configs.deleteWhere(configs.col.id == id);
}

std::vector<LlmCallLogRow> AppDatabase::getLlmLogEntries()
{
    static const QString kSql = QStringLiteral(
        "SELECT l.id, l.call_hash, l.prompt_name, l.rendered_prompt, l.model, l.base_url, l.response_text, "
        "l.response_json, l.parse_valid, l.parse_error, l.latency_ms, l.teacher_id, l.student_id, "
        "l.course_version_id, l.session_id, l.kp_key, l.action, l.created_at, l.mode, "
        "t.username AS teacher_name, s.username AS student_name "
        "FROM llm_calls l "
        "LEFT JOIN users t ON t.id = l.teacher_id "
        "LEFT JOIN users s ON s.id = l.student_id "
        "ORDER BY l.created_at DESC");
    std::vector<LlmCallLogRow> entries;
    const std::vector<SqlRow> rows =
        select({kSql, {}, {QStringLiteral("llm_calls"), QStringLiteral("users")}});
    entries.reserve(rows.size());
    for (const SqlRow &row : rows) {
        entries.push_back(LlmCallLogRow::fromRow(row));
    }
    return entries;
}

} // namespace corvida
