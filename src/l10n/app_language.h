#pragma once

// The interface languages a user may choose, and how a stored choice becomes
// the UI locale. Six of the eight have no texts of their own and show English.

#include <QLocale>
#include <QString>

#include <optional>
#include <vector>

namespace corvida {

struct AppLanguage {
    QString code;       // the value kept in the settings row
    QString label;      // the language's own name, the same in every UI language
    QString localeCode; // the UI language used for it: "en" or "zh"
};

// The eight languages, in the order the drop-down lists them.
const std::vector<AppLanguage> &appLanguages();

// Any spelling of a language setting (none counts as "") to one of the eight
// codes, or "" when it names none of them.
QString normalizeAppLanguageCode(const std::optional<QString> &value);

// The UI locale of a setting (language only), or none: follow the system.
std::optional<QLocale> appLocaleFromSetting(const std::optional<QString> &value);

} // namespace corvida
