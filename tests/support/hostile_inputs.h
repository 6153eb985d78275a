#pragma once

// Inputs a stranger could send: generated here so the files stay small.

#include "common/json.h"

#include <QByteArray>

namespace corvida::test {

// `depth` nested arrays around 0, as text: "[[0]]" for 2.
QByteArray nestedJsonText(int depth);
// The same value built in memory, without recursion.
Json nestedJsonValue(int depth);

} // namespace corvida::test
