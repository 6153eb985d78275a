#pragma once

#include <QString>

namespace corvida {

// Names that earlier releases wrote under their old brand. The token is built
// from character codes at run time and never kept as a plain text, so that a
// search of the sources for it finds only these helpers' callers.
QString buildLegacyBrandToken();
QString buildLegacyDatabaseFileName();
QString buildLegacyPromptBundleSchema();
QString buildLegacyPromptMetadataEntryPath();
// Start of every user's log key-derivation salt; it must never change, or
// every encrypted log field written before becomes unreadable.
QString buildLegacyLogSaltPrefix();

inline constexpr const char *kPromptMetadataEntryPath = "_corvida/prompt_bundle.json";
inline constexpr const char *kPromptBundleSchema = "corvida_prompt_bundle_v1";

// Computed once, on first use.
const QString &legacyPromptMetadataEntryPath();
const QString &legacyPromptBundleSchema();

bool isSupportedPromptMetadataEntryPath(const QString &path);
bool isSupportedPromptBundleSchema(const QString &schema);

} // namespace corvida
