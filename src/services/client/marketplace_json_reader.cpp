/*
 * Turns the optional results of the json helpers into plain values with a default, and lets their
 * exceptions pass through to the record being read.
 */
#include "services/client/marketplace_json_reader.h"

namespace corvida::marketplacejson {

qint64 integer(const Json &object, std::string_view key)
{
    // A missing id therefore reads the same as a sent 0; optionalInteger keeps the two apart.
    return optionalInteger(object, key).value_or(0);
}

std::optional<qint64> optionalInteger(const Json &object, std::string_view key)
{
    return json::optionalTruncatedInt(object, key);
}

QString text(const Json &object, std::string_view key)
{
    return json::optionalString(object, key).value_or(QString());
}

bool boolean(const Json &object, std::string_view key, bool fallback)
{
    return json::optionalBool(object, key).value_or(fallback);
}

void checkType(const Json &object, std::string_view key, JsonKind kind)
{
    // The reads are made for their possible throw and the results dropped. A new JsonKind needs
    // its own case here, or its members would go unchecked.
    switch (kind) {
    case JsonKind::Number:
        (void)json::optionalNumber(object, key);
        return;
    case JsonKind::String:
        (void)json::optionalString(object, key);
        return;
    case JsonKind::Boolean:
        (void)json::optionalBool(object, key);
        return;
    }
}

} // namespace corvida::marketplacejson
