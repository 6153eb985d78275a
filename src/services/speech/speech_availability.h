#pragma once

// Whether the configured provider can speak and listen: only the OpenAI and
// SiliconFlow speech endpoints are supported, and each direction needs its
// model set.

#include "db/tables_prompts_settings.h"

#include <QString>

#include <optional>

namespace corvida {

// `providerId` is the id of the provider the settings row resolves to.
bool isAudioProvider(const QString &providerId, const std::optional<AppSetting> &settings);
bool speechOutputAvailable(const QString &providerId, const std::optional<AppSetting> &settings);
bool speechInputAvailable(const QString &providerId, const std::optional<AppSetting> &settings);

} // namespace corvida
