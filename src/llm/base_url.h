#pragma once

#include <QString>

namespace corvida {

// The one spelling of a base URL that every comparison and request uses: the
// text trimmed of white space, then one trailing "/" removed when present.
// Only one slash goes ("https://h/v1//" keeps "https://h/v1/"), and "" stays
// "". The LLM client, the provider lookups, the model list, the settings
// repository and the first-party clients all normalise through this function,
// so a URL stored by one of them matches when another looks it up.
QString normalizeBaseUrl(const QString &baseUrl);

// Whether two base URLs name the same endpoint once both are normalised;
// case-sensitive. The provider lookup, the settings page's saved-model and
// stored-speech-model matches and its key slot all decide through this.
bool sameBaseUrl(const QString &a, const QString &b);

} // namespace corvida
