#include "common/crc32.h"

#include <libdeflate.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVIDA_CRC32_X86 1
#include <immintrin.h>
#else
#define CORVIDA_CRC32_X86 0
#endif

#include <cstdint>

namespace corvida {

// Helpers live in a namespace of their own rather than an anonymous one:
// the library is compiled in unity batches, where another file's
// file-static names would be in scope.
namespace crc32_folding {

#if CORVIDA_CRC32_X86

// Bit-reflected throughout, as the checksum itself is: in a 128-bit lane bit
// k stands for x^(127-k) of the message polynomial counted back from the
// lane's last bit, so the first byte in memory holds the highest powers. A
// carry-less multiply of two such 64-bit halves gives their product times x.

constexpr std::uint32_t kReflectedPolynomial = 0xEDB88320u; // P without x^32
constexpr std::size_t kZmmBytes = 64;
constexpr std::size_t kStripeBytes = 4 * kZmmBytes;
// Below this the set-up and the final reduction cost more than they save
// (and the tail's overlapping load needs 16 bytes before it).
constexpr std::size_t kMinimumBytes = 256;

// x^power mod P as a 64-bit half (x^j at bit 63-j).
std::uint64_t powerModP(unsigned power)
{
    std::uint32_t r = 0x80000000u; // x^0
    for (unsigned i = 0; i < power; ++i) {
        r = (r >> 1) ^ ((r & 1u) ? kReflectedPolynomial : 0u);
    }
    return std::uint64_t(r) << 32;
}

std::uint64_t reverseBits(std::uint64_t v)
{
    std::uint64_t r = 0;
    for (int i = 0; i < 64; ++i) {
        r = (r << 1) | ((v >> i) & 1u);
    }
    return r;
}

// floor(x^96 / P) less its x^64 term, as a 64-bit half.
std::uint64_t barrettQuotient()
{
    using u128 = unsigned __int128;
    const u128 polynomial = (u128(1) << 32) | 0x04C11DB7u; // P, x^j at bit j
    u128 remainder = u128(1) << 96;
    u128 quotient = 0;
    for (int degree = 96; degree >= 32; --degree) {
        if ((remainder >> degree) & 1u) {
            quotient |= u128(1) << (degree - 32);
            remainder ^= polynomial << (degree - 32);
        }
    }
    return reverseBits(std::uint64_t(quotient));
}

struct Constants {
    // Moving a lane forward by D bits multiplies its low half by x^(D+64)
    // and its high half by x^D; each pair is {x^(D+63), x^(D-1)} mod P to
    // make up for the multiply's extra x.
    std::uint64_t fold2048[2];
    std::uint64_t fold512[2];
    std::uint64_t fold384[2];
    std::uint64_t fold256[2];
    std::uint64_t fold128[2];
    std::uint64_t fold64; // x^63 mod P: the low half onto the high one
    std::uint64_t mu;
    std::uint64_t polynomial; // P without x^32, as a 64-bit half
};

Constants makeConstants()
{
    Constants c{};
    const auto pair = [](std::uint64_t (&out)[2], unsigned bits) {
        out[0] = powerModP(bits + 63);
        out[1] = powerModP(bits - 1);
    };
    pair(c.fold2048, 2048);
    pair(c.fold512, 512);
    pair(c.fold384, 384);
    pair(c.fold256, 256);
    pair(c.fold128, 128);
    c.fold64 = powerModP(63);
    c.mu = barrettQuotient();
    c.polynomial = std::uint64_t(kReflectedPolynomial) << 32;
    return c;
}

const Constants &constants()
{
    static const Constants c = makeConstants();
    return c;
}

#define CORVIDA_CRC32_TARGET __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

CORVIDA_CRC32_TARGET inline __m512i broadcastPair(const std::uint64_t (&pair)[2])
{
    const auto low = std::int64_t(pair[0]);
    const auto high = std::int64_t(pair[1]);
    return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

CORVIDA_CRC32_TARGET inline __m512i fold(__m512i lanes, __m512i k, __m512i next)
{
    const __m512i low = _mm512_clmulepi64_epi128(lanes, k, 0x00);
    const __m512i high = _mm512_clmulepi64_epi128(lanes, k, 0x11);
    return _mm512_ternarylogic_epi64(low, high, next, 0x96); // three-way xor
}

CORVIDA_CRC32_TARGET inline __m128i fold(__m128i lane, const std::uint64_t (&pair)[2], __m128i next)
{
    const __m128i k = _mm_set_epi64x(std::int64_t(pair[1]), std::int64_t(pair[0]));
    const __m128i low = _mm_clmulepi64_si128(lane, k, 0x00);
    const __m128i high = _mm_clmulepi64_si128(lane, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// The masked form: GCC 12 warns about the undefined filler of the plain one.
CORVIDA_CRC32_TARGET inline __m128i lane(__m512i lanes, int index)
{
    switch (index) {
    case 0:
        return _mm512_maskz_extracti32x4_epi32(0xF, lanes, 0);
    case 1:
        return _mm512_maskz_extracti32x4_epi32(0xF, lanes, 1);
    case 2:
        return _mm512_maskz_extracti32x4_epi32(0xF, lanes, 2);
    default:
        return _mm512_maskz_extracti32x4_epi32(0xF, lanes, 3);
    }
}

// Byte shuffles for the last 1 to 15 bytes: 16 bytes read from entry n
// move a lane's bytes down by n (entry 16 + n) or up by 16 - n (entry n),
// zero-filled (a set top bit gives a zero byte).
alignas(16) constexpr unsigned char kShiftTable[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
};

CORVIDA_CRC32_TARGET inline __m512i load(const unsigned char *p)
{
    return _mm512_loadu_si512(p);
}

// The CRC register after the folded bytes: (lane * x^32) mod P.
CORVIDA_CRC32_TARGET inline std::uint32_t reduce(__m128i lane, const Constants &c)
{
    const __m128i k64 = _mm_set_epi64x(0, std::int64_t(c.fold64));
    // Twice the low half onto the high one: first to at most 96 bits, then 64.
    for (int i = 0; i < 2; ++i) {
        lane = _mm_xor_si128(_mm_clmulepi64_si128(lane, k64, 0x00), _mm_unpackhi_epi64(_mm_setzero_si128(), lane));
    }
    const std::uint64_t u = std::uint64_t(_mm_extract_epi64(lane, 1));
    // Barrett: the quotient of u * x^32 by P is the top 64 bits of
    // u * floor(x^96 / P), and the remainder the low 32 bits of quotient * P.
    const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(std::int64_t(u)),
                                                 _mm_cvtsi64_si128(std::int64_t(c.mu)), 0x00);
    const std::uint64_t quotient = u ^ (std::uint64_t(_mm_cvtsi128_si64(product)) << 1);
    const __m128i remainder = _mm_clmulepi64_si128(_mm_cvtsi64_si128(std::int64_t(quotient)),
                                                   _mm_cvtsi64_si128(std::int64_t(c.polynomial)), 0x00);
    return std::uint32_t(std::uint64_t(_mm_extract_epi64(remainder, 1)) >> 31);
}

CORVIDA_CRC32_TARGET std::uint32_t vpclmul512(std::uint32_t crc, const unsigned char *p, std::size_t size)
{
    if (size < kMinimumBytes) {
        return std::uint32_t(libdeflate_crc32(crc, p, size));
    }
    const Constants &c = constants();
    // The register so far counts as the message's first 32 bits.
    const __m512i start = _mm512_zextsi128_si512(_mm_cvtsi32_si128(int(~crc)));

    __m512i acc0 = _mm512_xor_si512(load(p), start);
    __m512i acc1 = load(p + kZmmBytes);
    __m512i acc2 = load(p + 2 * kZmmBytes);
    __m512i acc3 = load(p + 3 * kZmmBytes);
    p += kStripeBytes;
    size -= kStripeBytes;
    const __m512i k2048 = broadcastPair(c.fold2048);
    while (size >= kStripeBytes) {
        acc0 = fold(acc0, k2048, load(p));
        acc1 = fold(acc1, k2048, load(p + kZmmBytes));
        acc2 = fold(acc2, k2048, load(p + 2 * kZmmBytes));
        acc3 = fold(acc3, k2048, load(p + 3 * kZmmBytes));
        p += kStripeBytes;
        size -= kStripeBytes;
    }
    const __m512i k512 = broadcastPair(c.fold512);
    __m512i acc = fold(fold(fold(acc0, k512, acc1), k512, acc2), k512, acc3);
    while (size >= kZmmBytes) {
        acc = fold(acc, k512, load(p));
        p += kZmmBytes;
        size -= kZmmBytes;
    }

    __m128i last = lane(acc, 3);
    last = fold(lane(acc, 2), c.fold128, last);
    last = fold(lane(acc, 1), c.fold256, last);
    last = fold(lane(acc, 0), c.fold384, last);
    while (size >= 16) {
        last = fold(last, c.fold128, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        p += 16;
        size -= 16;
    }
    if (size > 0) {
        // The lane and the tail make 16 + size bytes: the lane's first
        // `size` bytes, zero-padded in front, are folded onto the 16 that end
        // the message, read as one (overlapping) load and completed from
        // the lane.
        const __m128i end = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + size - 16));
        const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kShiftTable + size));
        const __m128i down = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kShiftTable + 16 + size));
        const __m128i lastSixteen = _mm_blendv_epi8(end, _mm_shuffle_epi8(last, down), up);
        last = fold(_mm_shuffle_epi8(last, up), c.fold128, lastSixteen);
    }
    return ~reduce(last, c);
}

bool hasVpclmul512()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq")
        && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

#else

bool hasVpclmul512()
{
    return false;
}

#endif

std::uint32_t generic(std::uint32_t crc, const unsigned char *p, std::size_t size)
{
    return std::uint32_t(libdeflate_crc32(crc, p, size));
}

using Kernel = std::uint32_t (*)(std::uint32_t, const unsigned char *, std::size_t);

Kernel chooseKernel()
{
#if CORVIDA_CRC32_X86
    if (hasVpclmul512()) {
        constants(); // worked out now rather than inside the first call
        return vpclmul512;
    }
#endif
    return generic;
}

} // namespace crc32_folding

quint32 fastCrc32(quint32 crc, const void *data, std::size_t size)
{
    // Chosen on the first call, so a caller's static initialisation can use it too.
    static const crc32_folding::Kernel kernel = crc32_folding::chooseKernel();
    return kernel(crc, static_cast<const unsigned char *>(data), size);
}

bool crc32KernelAvailable(Crc32Kernel kernel)
{
    return kernel == Crc32Kernel::Generic || crc32_folding::hasVpclmul512();
}

quint32 crc32WithKernel([[maybe_unused]] Crc32Kernel kernel, quint32 crc, const void *data, std::size_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
#if CORVIDA_CRC32_X86
    if (kernel == Crc32Kernel::Vpclmul512) {
        return crc32_folding::vpclmul512(crc, bytes, size);
    }
#endif
    return crc32_folding::generic(crc, bytes, size);
}

} // namespace corvida

#undef CORVIDA_CRC32_TARGET
#undef CORVIDA_CRC32_X86
