/*
 * Adapts the settings row, the protected key store and the student prompt profiles to the narrow
 * interfaces that the LLM client and the turn engine read from. The two task methods contain no
 * co_await, so their reading is done in one go, without suspending.
 */
#include "services/tutoring/tutoring_ports.h"

#include "db/app_database.h"
#include "services/device/secure_storage_service.h"
#include "services/device/settings_repository.h"

namespace corvida {

SettingsLlmSettingsSource::SettingsLlmSettingsSource(std::shared_ptr<SettingsRepository> settings)
    : m_settings(std::move(settings))
{
}

QCoro::Task<LlmSettings> SettingsLlmSettingsSource::loadLlmSettings()
{
    // The fields are copied into a separate value, so a request keeps its settings when the row
    // changes later.
    const AppSetting row = m_settings->load();
    LlmSettings settings;
    settings.baseUrl = row.baseUrl;
    settings.providerId = row.providerId;
    settings.model = row.model;
    settings.reasoningEffort = row.reasoningEffort;
    settings.maxTokens = row.maxTokens;
    settings.timeoutSeconds = row.timeoutSeconds;
    settings.llmMode = row.llmMode;
    co_return settings;
}

SecureStorageApiKeySource::SecureStorageApiKeySource(std::shared_ptr<SecureStorageService> storage)
    : m_storage(std::move(storage))
{
}

QCoro::Task<std::optional<QString>> SecureStorageApiKeySource::readApiKeyForBaseUrl(QString baseUrl)
{
    co_return m_storage->readApiKeyForBaseUrl(baseUrl);
}

// Keeps a reference, not a share, so the database must outlive this object.
DatabaseStudentPromptContextSource::DatabaseStudentPromptContextSource(AppDatabase &database)
    : m_database(database)
{
}

StudentPromptTexts DatabaseStudentPromptContextSource::resolveStudentPromptContext(qint64 teacherId,
                                                                                   const PromptScope &scope)
{
    const StudentPromptContext context = m_database.resolveStudentPromptContext(teacherId, scope);
    return {.studentProfile = context.studentProfile, .studentPreferences = context.studentPreferences};
}

} // namespace corvida
