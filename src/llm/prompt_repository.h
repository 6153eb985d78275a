#pragma once

#include "common/json.h"
#include "llm/asset_bundle.h"
#include "db/prompt_scope.h"
#include "llm/prompt_template_lookup.h"

#include <QHash>
#include <QString>

#include <memory>
#include <optional>

namespace corvida {

// Which template text the tutor uses for a prompt name ("learn", "review")
// for a teacher, course and student: the teacher's active template of the
// most specific scope, else the template shipped with the application, else
// a short built-in one. Also serves the JSON schemas of the structured
// replies. Results are cached; the settings pages invalidate after edits.
class PromptRepository {
public:
    explicit PromptRepository(std::shared_ptr<PromptTemplateLookup> templates,
                              std::shared_ptr<const AssetBundle> assets = ResourceAssetBundle::shared());

    // The same as loadResolvedScopedPrompt.
    QString loadPrompt(const QString &promptName, qint64 teacherId, const PromptScope &scope);

    // Scopes are tried from the most specific: (course, student), (student),
    // (course), teacher-wide. The first active template wins, trimmed.
    // Throws StateError "Prompt not found for ..." when a name other than
    // learn and review has neither a template nor a shipped asset.
    QString loadResolvedScopedPrompt(const QString &promptName, qint64 teacherId, const PromptScope &scope);

    // Without a name clears every resolved prompt; with one only that name's.
    // Shipped prompts and schemas stay cached.
    void invalidatePromptCache(const std::optional<QString> &promptName = std::nullopt);

    // The decoded schema asset "assets/schemas/<name>.schema.json" (an object).
    Json loadSchema(const QString &schemaName);

private:
    QString loadBundledSystemPrompt(const QString &promptName);

    std::shared_ptr<PromptTemplateLookup> m_templates;
    std::shared_ptr<const AssetBundle> m_assets;
    QHash<QString, QString> m_resolvedPrompts;
    QHash<QString, QString> m_shippedPrompts;
    QHash<QString, Json> m_schemas;
};

} // namespace corvida
