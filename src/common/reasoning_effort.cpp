/*
 * Trims and lower-cases a text before matching it against four fixed efforts: " High " gives
 * "high", while "max" or nullopt gives "medium".
 */
#include "common/reasoning_effort.h"

namespace corvida {

QStringList ReasoningEffort::all()
{
    return {none, low, medium, high};
}

QString ReasoningEffort::normalize(const std::optional<QString> &value)
{
    if (value) {
        const QString candidate = value->trimmed().toLower();
        if (candidate == none || candidate == low || candidate == medium || candidate == high) {
            return candidate;
        }
    }
    return QString(defaultEffort);
}

} // namespace corvida
