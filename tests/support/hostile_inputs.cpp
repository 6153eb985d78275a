#include "support/hostile_inputs.h"

namespace corvida::test {

QByteArray nestedJsonText(int depth)
{
    return QByteArray(depth, '[') + '0' + QByteArray(depth, ']');
}

Json nestedJsonValue(int depth)
{
    Json value = 0;
    for (int level = 0; level < depth; ++level) {
        Json outer = Json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

} // namespace corvida::test
