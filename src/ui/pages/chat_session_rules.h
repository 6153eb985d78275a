#pragma once

// The session screen's small decisions that need no widget: how tall the
// draft field is, which provider the settings row means, and what the model
// selector offers and shows.

#include "db/tables_prompts_settings.h"
#include "llm/llm_provider.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace corvida {

// 1 for an empty draft, else its line count, at most 3.
int estimateInputLineCount(const QString &draft);

// What Enter does: Ctrl or Meta+Enter always sends, plain Enter when the
// settings say so; Shift+Enter breaks the line; other keys are not ours.
enum class ChatKeyAction { None, Send, LineBreak };
ChatKeyAction chatKeyAction(int key, Qt::KeyboardModifiers modifiers, bool sendOnEnter);

// The presets of OPENAI_BASE_URL and OPENAI_MODEL; with no settings row the
// first, else the one of the row's provider id, else the one of its base
// URL, else the first.
LlmProvider resolveChatProvider(const std::optional<AppSetting> &settings);

// The model selector: its options and the one it shows.
struct ChatModelChoice {
    QStringList options; // without duplicates, in code-unit order
    QString selection;   // empty when there is nothing to show
};

// The provider's suggested models, the settings row's model and the models
// of the saved configurations of the provider's base URL (compared trimmed,
// one trailing "/" removed), each trimmed, empty ones dropped. The
// selection is the override when not blank, else the row's model; one not
// offered gives way to the first option.
ChatModelChoice chatModelChoice(const LlmProvider &provider, const std::optional<AppSetting> &settings,
                                const std::vector<ApiConfig> &configs, const std::optional<QString> &modelOverride);

} // namespace corvida
