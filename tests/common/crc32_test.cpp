/*
 * Compares the checksum kernels with zlib over pseudo-random bytes, at many lengths and start
 * offsets, in one call and in chained pieces. A kernel reported as unavailable is skipped without
 * failing, so a pass says nothing about it on that machine. The running checksum is passed in and
 * returned in zlib's form, which is what lets the results be compared directly.
 */
#include "common/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

using namespace corvida;

namespace {

// Bytes with no pattern a folding bug could hide behind.
std::vector<unsigned char> noiseBytes(std::size_t size)
{
    // The fixed seed gives the same bytes on each run, so a reported length and alignment can be
    // reproduced.
    std::mt19937 generator(20261216);
    std::vector<unsigned char> bytes(size);
    for (unsigned char &b : bytes) {
        b = static_cast<unsigned char>(generator());
    }
    return bytes;
}

// zlib returns an unsigned long, which may be 64 bits wide; the cast brings it to the kernels'
// type.
quint32 zlibCrc(quint32 crc, const unsigned char *data, std::size_t size)
{
    return quint32(crc32_z(crc, data, size));
}

struct KernelCase {
    const char *name;
    Crc32Kernel kernel;
};

// Both comparison tests loop over this table, so a new kernel is covered once it is listed here.
const KernelCase kKernels[] = {{"generic", Crc32Kernel::Generic}, {"vpclmul512", Crc32Kernel::Vpclmul512}};

} // namespace

TEST(Crc32, KnownValues)
{
    EXPECT_EQ(fastCrc32(0, "", 0), 0u);
    // The published check value of CRC-32 for these nine digits.
    EXPECT_EQ(fastCrc32(0, "123456789", 9), 0xCBF43926u);
    const std::vector<unsigned char> zeros(4096, 0);
    EXPECT_EQ(fastCrc32(0, zeros.data(), zeros.size()), zlibCrc(0, zeros.data(), zeros.size()));
}

// Every length up to 4 KiB from every start alignment within a cache line,
// from zero and from a running checksum, against zlib's implementation.
TEST(Crc32, EveryKernelMatchesZlibAtEveryLengthAndAlignment)
{
    // The 64 spare bytes leave room for the shifted start: offset 63 plus 4096 bytes ends at 4159
    // of 4160.
    const std::vector<unsigned char> bytes = noiseBytes(4096 + 64);
    for (std::size_t align = 0; align < 64; ++align) {
        // The buffer itself may start anywhere in a cache line, but 64 successive offsets still
        // reach each position in one.
        const unsigned char *data = bytes.data() + align;
        // A different starting checksum for each offset, cut to 32 bits; the + 1 keeps the first
        // from being zero.
        const quint32 start = quint32(0x9E3779B9u * (align + 1));
        for (std::size_t size = 0; size <= 4096; ++size) {
            const quint32 fromZero = zlibCrc(0, data, size);
            const quint32 fromStart = zlibCrc(start, data, size);
            for (const KernelCase &k : kKernels) {
                if (!crc32KernelAvailable(k.kernel)) {
                    continue;
                }
                // An assertion rather than an expectation, since a broken kernel could otherwise
                // report hundreds of thousands of failures.
                ASSERT_EQ(crc32WithKernel(k.kernel, 0, data, size), fromZero)
                    << k.name << " length " << size << " alignment " << align;
                ASSERT_EQ(crc32WithKernel(k.kernel, start, data, size), fromStart)
                    << k.name << " length " << size << " alignment " << align << " from " << start;
            }
        }
    }
}

TEST(Crc32, LargeInputsWholeAndChained)
{
    const std::vector<unsigned char> bytes = noiseBytes((4 << 20) + 64);
    // All but the last size run past a whole number of MiB, leaving tails of 1, 77, 255 and 63
    // bytes.
    const std::size_t sizes[] = {(1 << 20) + 1, (1 << 20) + 77, (1 << 20) + 255, (2 << 20) + 63, 4 << 20};
    for (const KernelCase &k : kKernels) {
        if (!crc32KernelAvailable(k.kernel)) {
            continue;
        }
        for (const std::size_t size : sizes) {
            for (const std::size_t align : {std::size_t(0), std::size_t(1), std::size_t(33), std::size_t(63)}) {
                const unsigned char *data = bytes.data() + align;
                const quint32 whole = zlibCrc(0, data, size);
                EXPECT_EQ(crc32WithKernel(k.kernel, 0, data, size), whole) << k.name << " " << size << "+" << align;
                // Pieces of uneven lengths, each from the checksum so far.
                quint32 chained = 0;
                std::size_t at = 0;
                // The pieces grow as 1, 20, 77, 248 and so on, and the last is cut to what
                // remains.
                for (std::size_t piece = 1; at < size; piece = piece * 3 + 17) {
                    const std::size_t length = std::min(piece, size - at);
                    chained = crc32WithKernel(k.kernel, chained, data + at, length);
                    at += length;
                }
                EXPECT_EQ(chained, whole) << k.name << " chained " << size << "+" << align;
            }
        }
    }
}
