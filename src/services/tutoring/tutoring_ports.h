#pragma once

#include "llm/llm_service_ports.h"
#include "services/tutoring/session_service_ports.h"

#include <memory>

namespace corvida {

class AppDatabase;
class SecureStorageService;
class SettingsRepository;

// The LLM client and the turn engine read the settings row through this:
// every call loads the row (with its repairs), so a change in the settings
// page applies to the next request.
class SettingsLlmSettingsSource final : public LlmSettingsSource {
public:
    explicit SettingsLlmSettingsSource(std::shared_ptr<SettingsRepository> settings);
    QCoro::Task<LlmSettings> loadLlmSettings() override;

private:
    std::shared_ptr<SettingsRepository> m_settings;
};

// The LLM client's API keys: the protected store's slot of each base URL.
class SecureStorageApiKeySource final : public ApiKeySource {
public:
    explicit SecureStorageApiKeySource(std::shared_ptr<SecureStorageService> storage);
    QCoro::Task<std::optional<QString>> readApiKeyForBaseUrl(QString baseUrl) override;

private:
    std::shared_ptr<SecureStorageService> m_storage;
};

// The turn engine's view of the student prompt profiles in the database.
class DatabaseStudentPromptContextSource final : public StudentPromptContextSource {
public:
    explicit DatabaseStudentPromptContextSource(AppDatabase &database);
    StudentPromptTexts resolveStudentPromptContext(qint64 teacherId, const PromptScope &scope) override;

private:
    AppDatabase &m_database;
};

} // namespace corvida
