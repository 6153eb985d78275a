/*
 * Reads typed members out of a JSON request body and turns bad input into a 400 response. The
 * readers share one path: look the member up, settle what a missing one means, check its type,
 * then convert it. A failed check throws, so a caller that gets a value back can use it as it is.
 */
#include "server/body_fields.h"

#include "server/http_error.h"

#include <limits>

namespace corvida::server::body {

namespace {

constexpr int kMaxSecretLength = 1024;

const Json *member(const Json &object, const char *key)
{
    // Null and absent both give nullptr. Otherwise the pointer leads into the object itself and
    // holds only as long as that object is left unchanged.
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

// Never returns, which is why the readers use the value right after a check without an else.
[[noreturn]] void refuse(const char *key, const char *problem)
{
    // Gives, for instance, "name" is required. with the key in quotes. Both parts are filled in by
    // one call, so a %2 inside the key would not be replaced.
    throw HttpError(status::BadRequest, QStringLiteral("\"%1\" %2.").arg(QLatin1String(key), QLatin1String(problem)));
}

bool isInteger(const Json &value)
{
    // An unsigned value above 9223372036854775807 would not survive the conversion to qint64, so
    // it is no integer here. Neither is 5.0, which is a floating-point number.
    return value.is_number_integer()
           && !(value.is_number_unsigned()
                && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()));
}

} // namespace

QString text(const Json &object, const char *key, Presence presence, int maxLength)
{
    const Json *value = member(object, key);
    if (!value) {
        if (presence == Presence::Required) {
            refuse(key, "is required");
        }
        return {};
    }
    if (!value->is_string()) {
        refuse(key, "must be a string");
    }
    // Trimmed before the checks, so surrounding spaces do not count towards the length. An
    // optional member of blanks gives "", the same as a missing one.
    const QString result = json::toQString(*value).trimmed();
    if (presence == Presence::Required && result.isEmpty()) {
        refuse(key, "must not be blank");
    }
    if (result.size() > maxLength) {
        refuse(key, "is too long");
    }
    return result;
}

QString secret(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value) {
        refuse(key, "is required");
    }
    if (!value->is_string()) {
        refuse(key, "must be a string");
    }
    const QString result = json::toQString(*value);
    // Trims a copy just for this test; the spaces around a secret are part of it and are returned.
    if (result.trimmed().isEmpty()) {
        refuse(key, "must not be blank");
    }
    if (result.size() > kMaxSecretLength) {
        refuse(key, "is too long");
    }
    return result;
}

bool boolean(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value) {
        return false;
    }
    if (!value->is_boolean()) {
        refuse(key, "must be true or false");
    }
    return value->get<bool>();
}

qint64 integer(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value) {
        // A missing member and a sent 0 look the same to the caller.
        return 0;
    }
    if (!isInteger(*value)) {
        refuse(key, "must be an integer");
    }
    return value->get<qint64>();
}

std::vector<qint64> integerList(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value) {
        return {};
    }
    if (!value->is_array()) {
        refuse(key, "must be a list of integers");
    }
    std::vector<qint64> result;
    for (const Json &item : *value) {
        // One bad item refuses the whole list. A null item is refused as well, although a null in
        // place of the list reads as empty.
        if (!isInteger(item)) {
            refuse(key, "must be a list of integers");
        }
        result.push_back(item.get<qint64>());
    }
    return result;
}

} // namespace corvida::server::body
