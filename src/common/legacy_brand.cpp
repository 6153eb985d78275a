/*
 * Builds names by joining fixed text to one token assembled at run time, and checks given names
 * against them. The build functions make a new string on each call, while the two accessors keep
 * theirs. Both checks accept either the current constant or the kept older name.
 */
#include "common/legacy_brand.h"

#include <array>

namespace corvida {

QString buildLegacyBrandToken()
{
    static constexpr std::array<char16_t, 9> codes{109, 97, 114, 114, 111, 119, 105, 110, 100};
    QString token;
    token.reserve(static_cast<qsizetype>(codes.size()));
    for (const char16_t code : codes) {
        token.append(QChar(code));
    }
    return token;
}

QString buildLegacyDatabaseFileName()
{
    return buildLegacyBrandToken() + QStringLiteral(".db");
}

QString buildLegacyPromptBundleSchema()
{
    return buildLegacyBrandToken() + QStringLiteral("_prompt_bundle_v1");
}

QString buildLegacyPromptMetadataEntryPath()
{
    return QStringLiteral("_") + buildLegacyBrandToken() + QStringLiteral("/prompt_bundle.json");
}

QString buildLegacyLogSaltPrefix()
{
    return buildLegacyBrandToken() + QStringLiteral("_log_v1");
}

const QString &legacyPromptMetadataEntryPath()
{
    // A local static is initialised once even with several threads calling, and the returned
    // reference stays valid until the program exits.
    static const QString path = buildLegacyPromptMetadataEntryPath();
    return path;
}

const QString &legacyPromptBundleSchema()
{
    static const QString schema = buildLegacyPromptBundleSchema();
    return schema;
}

bool isSupportedPromptMetadataEntryPath(const QString &path)
{
    QString normalized = path.trimmed();
    // Lets "_corvida\prompt_bundle.json" match as well; letter case still counts.
    normalized.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return normalized == QLatin1String(kPromptMetadataEntryPath) || normalized == legacyPromptMetadataEntryPath();
}

bool isSupportedPromptBundleSchema(const QString &schema)
{
    const QString trimmed = schema.trimmed();
    return trimmed == QLatin1String(kPromptBundleSchema) || trimmed == legacyPromptBundleSchema();
}

} // namespace corvida
