#pragma once

// Entry points for libFuzzer (tests/fuzz/entry) and for the replay of kept
// inputs in the unit suite. Each takes any bytes; an error the code reports
// through its own exceptions is a normal outcome, anything else (a crash, a
// sanitizer report, a broken round trip) is a fault.

#include <QByteArrayView>

namespace corvida::fuzz {

void outlineParser(QByteArrayView input);
void sseReaders(QByteArrayView input);
void bundleArchive(QByteArrayView input);
void contractReaders(QByteArrayView input);
void canonicalJsonRoundTrip(QByteArrayView input);

struct Target {
    const char *name;
    void (*run)(QByteArrayView input);
};

inline constexpr Target kTargets[] = {
    {"outline_parser", outlineParser},
    {"sse_readers", sseReaders},
    {"bundle_archive", bundleArchive},
    {"contract_readers", contractReaders},
    {"canonical_json", canonicalJsonRoundTrip},
};

} // namespace corvida::fuzz
