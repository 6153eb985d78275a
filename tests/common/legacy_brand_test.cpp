/*
 * Checks the names built from the legacy token, and that the prompt bundle checks accept both the
 * current and the legacy spelling. Legacy cases are built from the token at run time, so they
 * follow it if it changes.
 */
#include "common/legacy_brand.h"

#include <gtest/gtest.h>

using namespace corvida;

TEST(LegacyBrand, NamesAreDerivedFromTheToken)
{
    const QString token = buildLegacyBrandToken();
    EXPECT_EQ(token.size(), 9);
    EXPECT_EQ(buildLegacyDatabaseFileName(), token + QStringLiteral(".db"));
    EXPECT_EQ(buildLegacyPromptBundleSchema(), token + QStringLiteral("_prompt_bundle_v1"));
    EXPECT_EQ(buildLegacyPromptMetadataEntryPath(), QStringLiteral("_") + token + QStringLiteral("/prompt_bundle.json"));
    // Only the length and the start are checked: seven characters follow the token.
    EXPECT_EQ(buildLegacyLogSaltPrefix().size(), token.size() + 7);
    EXPECT_TRUE(buildLegacyLogSaltPrefix().startsWith(token));
}

TEST(LegacyBrand, CompatibilityChecksAcceptCurrentAndLegacyOnly)
{
    const QString legacyToken = buildLegacyBrandToken();
    struct Case {
        QString text;
        bool accepted;
    };
    // Outer blanks are ignored and a backslash counts as a slash. Letter case must match exactly,
    // and the path may not sit below another directory.
    const Case paths[] = {
        {QStringLiteral(" _corvida\\prompt_bundle.json "), true},
        {QStringLiteral("_corvida/prompt_bundle.json"), true},
        {QStringLiteral("_") + legacyToken + QStringLiteral("/prompt_bundle.json"), true},
        {QStringLiteral("_Corvida/prompt_bundle.json"), false},
        {QStringLiteral("x/_corvida/prompt_bundle.json"), false},
        {QString(), false},
    };
    for (const Case &c : paths) {
        EXPECT_EQ(isSupportedPromptMetadataEntryPath(c.text), c.accepted) << c.text.toStdString();
    }
    // Outer blanks are forgiven here too, but neither another version nor another letter case is.
    const Case schemas[] = {
        {QStringLiteral("corvida_prompt_bundle_v1 "), true},
        {legacyToken + QStringLiteral("_prompt_bundle_v1"), true},
        {QStringLiteral("corvida_prompt_bundle_v2"), false},
        {QStringLiteral("Corvida_prompt_bundle_v1"), false},
        {QString(), false},
    };
    for (const Case &c : schemas) {
        EXPECT_EQ(isSupportedPromptBundleSchema(c.text), c.accepted) << c.text.toStdString();
    }
}
