#pragma once

#include <QtGlobal>

#include <cstddef>

namespace corvida {

// CRC-32 of the zip and gzip formats (reflected polynomial 0xEDB88320), with
// the same results as zlib's crc32: start from 0, or pass an earlier result
// to go on with the next bytes. Folds 64 bytes at a time with 512-bit
// carry-less multiplies where the processor has them; elsewhere it is
// libdeflate's.
quint32 fastCrc32(quint32 crc, const void *data, std::size_t size);

// The implementations fastCrc32 chooses between, so that each can be checked
// on a machine that would pick the other.
enum class Crc32Kernel { Generic, Vpclmul512 };
bool crc32KernelAvailable(Crc32Kernel kernel);
// The kernel must be available.
quint32 crc32WithKernel(Crc32Kernel kernel, quint32 crc, const void *data, std::size_t size);

} // namespace corvida
