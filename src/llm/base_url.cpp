/*
 * Trims base URLs and drops one trailing slash, so that spellings differing only in these compare
 * equal.
 */
#include "llm/base_url.h"

namespace corvida {

QString normalizeBaseUrl(const QString &baseUrl)
{
    QString normalized = baseUrl.trimmed();
    if (normalized.endsWith(QLatin1Char('/'))) {
        normalized.chop(1);
    }
    return normalized;
}

bool sameBaseUrl(const QString &a, const QString &b)
{
    return normalizeBaseUrl(a) == normalizeBaseUrl(b);
}

} // namespace corvida
