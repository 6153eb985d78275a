/*
 * Turns a stored language setting into one of eight fixed codes and then into the locale for the
 * interface. The normaliser accepts variant spellings, and the locale lookup searches the language
 * table for its result, so both must use the same codes.
 */
#include "l10n/app_language.h"

#include <QStringList>

namespace corvida {

const std::vector<AppLanguage> &appLanguages()
{
    static const std::vector<AppLanguage> languages{
        {QStringLiteral("en"), QStringLiteral("English"), QStringLiteral("en")},
        {QStringLiteral("zh"), QStringLiteral("简体中文"), QStringLiteral("zh")},
        {QStringLiteral("zh-tw"), QStringLiteral("繁體中文"), QStringLiteral("zh")},
        {QStringLiteral("ja"), QStringLiteral("日本語"), QStringLiteral("en")},
        {QStringLiteral("ko"), QStringLiteral("한국어"), QStringLiteral("en")},
        {QStringLiteral("es"), QStringLiteral("Español"), QStringLiteral("en")},
        {QStringLiteral("fr"), QStringLiteral("Français"), QStringLiteral("en")},
        {QStringLiteral("de"), QStringLiteral("Deutsch"), QStringLiteral("en")},
    };
    return languages;
}

namespace {

bool isOrStartsWith(const QString &value, const QString &code)
{
    // Requires the hyphen, so "en-us" matches "en" but "eng" does not. Expects text already
    // lower-cased and hyphenated.
    return value == code || value.startsWith(code + QLatin1Char('-'));
}

} // namespace

QString normalizeAppLanguageCode(const std::optional<QString> &value)
{
    // " zh_HK " becomes "zh-hk", which the list below maps to "zh-tw".
    const QString text = value.value_or(QString()).trimmed().toLower().replace(QLatin1Char('_'), QLatin1Char('-'));
    if (text.isEmpty()) {
        return {};
    }
    if (isOrStartsWith(text, QStringLiteral("en"))) {
        return QStringLiteral("en");
    }
    static const QStringList traditional{QStringLiteral("zh-tw"), QStringLiteral("zh-hk"), QStringLiteral("zh-mo"),
                                         QStringLiteral("zh-hant")};
    // Must precede the general "zh" test, which would also accept these codes and return "zh".
    if (traditional.contains(text)) {
        return QStringLiteral("zh-tw");
    }
    if (isOrStartsWith(text, QStringLiteral("zh"))) {
        return QStringLiteral("zh");
    }
    for (const char *code : {"ja", "ko", "es", "fr", "de"}) {
        if (isOrStartsWith(text, QLatin1String(code))) {
            return QLatin1String(code);
        }
    }
    return {};
}

std::optional<QLocale> appLocaleFromSetting(const std::optional<QString> &value)
{
    const QString code = normalizeAppLanguageCode(value);
    for (const AppLanguage &language : appLanguages()) {
        if (!code.isEmpty() && language.code == code) {
            // "ja" yields an English locale and "zh-tw" a "zh" one, since the locale comes from
            // localeCode, not from the chosen code.
            return QLocale(language.localeCode);
        }
    }
    return std::nullopt;
}

} // namespace corvida
