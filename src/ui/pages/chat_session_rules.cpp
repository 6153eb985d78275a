#include "ui/pages/chat_session_rules.h"

#include "ui/pages/settings_form.h"

#include <algorithm>

namespace corvida {

namespace {

QString withoutTrailingSlash(const QString &url)
{
    const QString trimmed = url.trimmed();
    return trimmed.endsWith(u'/') ? trimmed.chopped(1) : trimmed;
}

} // namespace

int estimateInputLineCount(const QString &draft)
{
    if (draft.isEmpty()) {
        return 1;
    }
    return int(std::min<qsizetype>(draft.count(u'\n') + 1, 3));
}

ChatKeyAction chatKeyAction(int key, Qt::KeyboardModifiers modifiers, bool sendOnEnter)
{
    if (key != Qt::Key_Return && key != Qt::Key_Enter) {
        return ChatKeyAction::None;
    }
    modifiers &= ~Qt::KeypadModifier;
    if (modifiers == Qt::ControlModifier || modifiers == Qt::MetaModifier ||
        (modifiers == Qt::NoModifier && sendOnEnter)) {
        return ChatKeyAction::Send;
    }
    return modifiers == Qt::ShiftModifier ? ChatKeyAction::LineBreak : ChatKeyAction::None;
}

LlmProvider resolveChatProvider(const std::optional<AppSetting> &settings)
{
    const QList<LlmProvider> providers = LlmProviders::fromEnvironment();
    if (!settings) {
        return providers.isEmpty() ? LlmProvider{} : providers.first();
    }
    return SettingsForm::resolveProvider(providers, settings->providerId, settings->baseUrl);
}

ChatModelChoice chatModelChoice(const LlmProvider &provider, const std::optional<AppSetting> &settings,
                                const std::vector<ApiConfig> &configs, const std::optional<QString> &modelOverride)
{
    QStringList options;
    const auto offer = [&options](const QString &model) {
        const QString trimmed = model.trimmed();
        if (!trimmed.isEmpty() && !options.contains(trimmed)) {
            options << trimmed;
        }
    };
    for (const QString &model : provider.models) {
        offer(model);
    }
    const QString settingsModel = settings ? settings->model.trimmed() : QString();
    offer(settingsModel);
    const QString providerUrl = withoutTrailingSlash(provider.baseUrl);
    for (const ApiConfig &config : configs) {
        if (withoutTrailingSlash(config.baseUrl) == providerUrl) {
            offer(config.model);
        }
    }
    // QString's operator< compares UTF-16 code units.
    std::sort(options.begin(), options.end());

    const QString wanted = modelOverride ? modelOverride->trimmed() : QString();
    QString selection = wanted.isEmpty() ? settingsModel : wanted;
    if (!options.contains(selection) && !options.isEmpty()) {
        selection = options.first();
    }
    return {options, selection};
}

} // namespace corvida
