#pragma once

#include "llm/prompt_template_lookup.h"

namespace corvida {

class AppDatabase;

// The prompt repository's view of the teachers' templates: the content of a
// slot's active version, read from the database on every call.
class DatabasePromptTemplateLookup final : public PromptTemplateLookup {
public:
    explicit DatabasePromptTemplateLookup(AppDatabase &database);

    std::optional<QString> activePromptTemplateContent(qint64 teacherId, const PromptScope &scope,
                                                       const QString &promptName) override;

private:
    AppDatabase &m_database;
};

} // namespace corvida
