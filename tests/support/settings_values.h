#pragma once

#include "services/device/settings_repository.h"

namespace corvida::test {

// The update that writes `row` back as it is: tests change a field or two
// of it.
inline SettingsUpdate settingsUpdateOf(const AppSetting &row)
{
    return {.baseUrl = row.baseUrl,
            .enterToSend = row.enterToSend,
            .llmMode = row.llmMode,
            .logDirectory = row.logDirectory,
            .maxTokens = row.maxTokens,
            .model = row.model,
            .providerId = row.providerId,
            .reasoningEffort = row.reasoningEffort,
            .sttAutoSend = row.sttAutoSend,
            .sttModel = row.sttModel,
            .timeoutSeconds = row.timeoutSeconds,
            .ttsAudioPath = row.ttsAudioPath,
            .ttsInitialDelayMs = row.ttsInitialDelayMs,
            .ttsModel = row.ttsModel,
            .ttsTextLeadMs = row.ttsTextLeadMs};
}

} // namespace corvida::test
