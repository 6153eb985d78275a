#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace corvida {

// Reasoning effort is a plain text: "none", "low", "medium" or "high".
class ReasoningEffort {
public:
    ReasoningEffort() = delete;

    static constexpr QLatin1String none{"none"};
    static constexpr QLatin1String low{"low"};
    static constexpr QLatin1String medium{"medium"};
    static constexpr QLatin1String high{"high"};

    // The default effort, also what any unknown value falls back to.
    static constexpr QLatin1String defaultEffort = medium;

    // The four efforts, from least to most.
    static QStringList all();

    // The trimmed, lower-cased value when it is one of the four efforts,
    // otherwise "medium" (null and blank included). Never fails.
    static QString normalize(const std::optional<QString> &value);
};

} // namespace corvida
