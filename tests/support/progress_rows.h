#pragma once

// A progress row as the queries return it, for tests that feed progress
// to the pages and models without a database.

#include "db/tables_tutoring.h"

namespace corvida::test {

inline ProgressEntry progressEntry(const QString &kpKey, qint64 easy, qint64 medium, qint64 hard, bool lit = false)
{
    ProgressEntry row{};
    row.kpKey = kpKey;
    row.easyPassedCount = easy;
    row.mediumPassedCount = medium;
    row.hardPassedCount = hard;
    row.lit = lit;
    return row;
}

} // namespace corvida::test
