#pragma once

// The one reading rule for the records of the server's marketplace answers.
// A missing or null member gives the record's default (0, "", false, an
// empty list, or none where a record keeps "absent"); a member of another
// JSON type throws JsonReadError, which ends the whole call, also when the
// record is one element of a list. Numbers read as integers are cut toward
// zero. Times stay the server's text.

#include "common/json.h"

#include <QString>

#include <optional>
#include <string_view>
#include <vector>

namespace corvida::marketplacejson {

qint64 integer(const Json &object, std::string_view key);
std::optional<qint64> optionalInteger(const Json &object, std::string_view key);
QString text(const Json &object, std::string_view key);
bool boolean(const Json &object, std::string_view key, bool fallback = false);

// For members a record reads only for their type and does not keep.
enum class JsonKind { Number, String, Boolean };
void checkType(const Json &object, std::string_view key, JsonKind kind);

// The object elements of an array, each read by `reader`, in order; other
// elements are skipped. A value that is not an array gives an empty list.
template <typename Reader>
auto objectElements(const Json &array, Reader reader) -> std::vector<decltype(reader(array))>
{
    std::vector<decltype(reader(array))> records;
    if (!array.is_array()) {
        return records;
    }
    for (const Json &element : array) {
        if (element.is_object()) {
            records.push_back(reader(element));
        }
    }
    return records;
}

} // namespace corvida::marketplacejson
