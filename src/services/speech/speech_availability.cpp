/*
 * Decides from the provider id, base URL and model names whether speech can be offered in each
 * direction; no request is made.
 */
#include "services/speech/speech_availability.h"

namespace corvida {

bool isAudioProvider(const QString &providerId, const std::optional<AppSetting> &settings)
{
    if (!settings) {
        return false;
    }
    if (providerId == u"openai" || providerId == u"siliconflow") {
        return true;
    }
    // Lower-cased so that capitals in the URL don't matter.
    const QString baseUrl = settings->baseUrl.toLower();
    return baseUrl.contains(QLatin1String("api.openai.com")) || baseUrl.contains(QLatin1String("siliconflow"));
}

bool speechOutputAvailable(const QString &providerId, const std::optional<AppSetting> &settings)
{
    // Without settings the first test is false and && stops before the dereference. A model name
    // of blanks counts as unset.
    return isAudioProvider(providerId, settings) && !settings->ttsModel.value_or(QString()).trimmed().isEmpty();
}

bool speechInputAvailable(const QString &providerId, const std::optional<AppSetting> &settings)
{
    return isAudioProvider(providerId, settings) && !settings->sttModel.value_or(QString()).trimmed().isEmpty();
}

} // namespace corvida
