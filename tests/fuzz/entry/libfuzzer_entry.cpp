// libFuzzer's entry; CORVIDA_FUZZ_TARGET names the function of fuzz_targets.h
// this executable drives.
#include "fuzz_targets.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    CORVIDA_FUZZ_TARGET(QByteArrayView(data, static_cast<qsizetype>(size)));
    return 0;
}
