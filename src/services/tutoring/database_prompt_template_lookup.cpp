/*
 * Answers the prompt repository's lookup by building a slot from teacher, scope and prompt name
 * and asking the database for its active template.
 */
#include "services/tutoring/database_prompt_template_lookup.h"

#include "db/app_database.h"

namespace corvida {

DatabasePromptTemplateLookup::DatabasePromptTemplateLookup(AppDatabase &database) : m_database(database) {}

std::optional<QString> DatabasePromptTemplateLookup::activePromptTemplateContent(qint64 teacherId,
                                                                                 const PromptScope &scope,
                                                                                 const QString &promptName)
{
    const std::optional<PromptTemplate> active = m_database.getActivePromptTemplate({teacherId, scope, promptName});
    // None, unlike an empty content, tells the caller that the slot has no active version.
    if (!active) {
        return std::nullopt;
    }
    return active->content;
}

} // namespace corvida
