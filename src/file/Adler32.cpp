#include "Adler32.h"

#include <zlib.h>

#include <algorithm>
#include <initializer_list>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QX4_ADLER_VECTORS 1
#include <immintrin.h>
#endif

namespace adler {
namespace {

// For n bytes b_1..b_n appended to (s1, s2):
//   s1' = s1 + sum(b_i)
//   s2' = s2 + n * s1 + sum((n - i + 1) * b_i)
// The vector codes take the bytes in chunks of W (the vector's width). Over K chunks the weight of byte
// j (0-based) of chunk k is W * (K - 1 - k) + (W - j): the second part is a fixed weight per lane, and
// the first adds W times the sum of every chunk before the one at hand, once for each chunk after it,
// which is the sum, over the chunks, of the running total of the chunks before them.

// zlib's own, which takes a length of at most 4 GiB - 1 at a time.
std::uint32_t Plain(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    adler = static_cast<std::uint32_t>(adler32(adler, data, n));
    data += n;
    size -= n;
  }
  return adler;
}

#ifdef QX4_ADLER_VECTORS

constexpr std::uint32_t kBase = 65521;  // the largest prime below 2^16

// Bytes per reduction: the 32-bit lanes of the weighted sums take up to 4 * 255 * 64 a chunk, so they
// hold more than 16,000 chunks of 64; the 64-bit totals hold far more.
constexpr std::size_t kVectorRun = std::size_t{1} << 18;

// Adds the totals of one run of `bytes` bytes, in chunks of `width`, to (s1, s2).
inline void Fold(std::uint64_t& s1, std::uint64_t& s2, std::size_t bytes, unsigned width, std::uint64_t sums,
                 std::uint64_t runningSums, std::uint64_t weighted) {
  s2 = (s2 + bytes * s1 + width * runningSums + weighted) % kBase;
  s1 = (s1 + sums) % kBase;
}

__attribute__((target("avx2"))) std::uint64_t Total64(__m256i v) {
  const __m128i both = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(both)) +
         static_cast<std::uint64_t>(_mm_extract_epi64(both, 1));
}

__attribute__((target("avx2"))) std::uint32_t Avx2(std::uint32_t adler, const std::uint8_t* data,
                                                   std::size_t size) {
  constexpr unsigned kWidth = 32;
  alignas(32) static const std::int8_t kWeights[kWidth] = {32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22,
                                                           21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11,
                                                           10, 9,  8,  7,  6,  5,  4,  3,  2,  1};
  const __m256i weights = _mm256_load_si256(reinterpret_cast<const __m256i*>(kWeights));
  const __m256i ones = _mm256_set1_epi16(1), zero = _mm256_setzero_si256();
  std::uint64_t s1 = adler & 0xffff, s2 = adler >> 16;
  while (size >= kWidth) {
    const std::size_t run = (size < kVectorRun ? size : kVectorRun) / kWidth * kWidth;
    __m256i sums = zero, running = zero, weighted = zero;  // 64-bit, 64-bit and 32-bit lanes
    for (std::size_t at = 0; at < run; at += kWidth) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
      running = _mm256_add_epi64(running, sums);
      sums = _mm256_add_epi64(sums, _mm256_sad_epu8(v, zero));
      weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
    }
    const __m256i wide = _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(weighted)),
                                          _mm256_cvtepu32_epi64(_mm256_extracti128_si256(weighted, 1)));
    Fold(s1, s2, run, kWidth, Total64(sums), Total64(running), Total64(wide));
    data += run;
    size -= run;
  }
  return Plain(static_cast<std::uint32_t>((s2 << 16) | s1), data, size);
}

// GCC 12 takes the placeholder operands inside its own AVX-512 intrinsics for uninitialized values.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f,avx512bw,avx512vnni"))) std::uint32_t Avx512Vnni(std::uint32_t adler,
                                                                                const std::uint8_t* data,
                                                                                std::size_t size) {
  constexpr unsigned kWidth = 64;
  alignas(64) static const std::int8_t kWeights[kWidth] = {
      64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43,
      42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21,
      20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1};
  const __m512i weights = _mm512_load_si512(kWeights);
  const __m512i zero = _mm512_setzero_si512();
  std::uint64_t s1 = adler & 0xffff, s2 = adler >> 16;
  while (size >= kWidth) {
    const std::size_t run = (size < kVectorRun ? size : kVectorRun) / kWidth * kWidth;
    // Four weighted sums, so that each multiply-add waits for the one four chunks before it.
    __m512i sums = zero, running = zero, weighted[4] = {zero, zero, zero, zero};
    std::size_t at = 0;
    for (; at + 4 * kWidth <= run; at += 4 * kWidth) {
      for (int k = 0; k < 4; ++k) {
        const __m512i v = _mm512_loadu_si512(data + at + k * kWidth);
        running = _mm512_add_epi64(running, sums);
        sums = _mm512_add_epi64(sums, _mm512_sad_epu8(v, zero));
        weighted[k] = _mm512_dpbusd_epi32(weighted[k], v, weights);
      }
    }
    for (; at < run; at += kWidth) {
      const __m512i v = _mm512_loadu_si512(data + at);
      running = _mm512_add_epi64(running, sums);
      sums = _mm512_add_epi64(sums, _mm512_sad_epu8(v, zero));
      weighted[0] = _mm512_dpbusd_epi32(weighted[0], v, weights);
    }
    __m512i wide = zero;
    for (const __m512i& w : weighted) {
      wide = _mm512_add_epi64(wide, _mm512_cvtepu32_epi64(_mm512_castsi512_si256(w)));
      wide = _mm512_add_epi64(wide, _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(w, 1)));
    }
    Fold(s1, s2, run, kWidth, static_cast<std::uint64_t>(_mm512_reduce_add_epi64(sums)),
         static_cast<std::uint64_t>(_mm512_reduce_add_epi64(running)),
         static_cast<std::uint64_t>(_mm512_reduce_add_epi64(wide)));
    data += run;
    size -= run;
  }
  return Plain(static_cast<std::uint32_t>((s2 << 16) | s1), data, size);
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif  // QX4_ADLER_VECTORS

Code Widest() {
  for (const Code code : {Code::Avx512Vnni, Code::Avx2})
    if (Runs(code)) return code;
  return Code::Plain;
}

}  // namespace

bool Runs(Code code) {
  switch (code) {
    case Code::Plain:
      return true;
#ifdef QX4_ADLER_VECTORS
    // The compiler's checks include the system's: it saves the vector registers on a switch.
    case Code::Avx2:
      return __builtin_cpu_supports("avx2");
    case Code::Avx512Vnni:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vnni");
#endif
    default:
      return false;
  }
}

std::uint32_t UpdateWith(Code code, std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
  switch (code) {
#ifdef QX4_ADLER_VECTORS
    case Code::Avx2:
      return Avx2(adler, data, size);
    case Code::Avx512Vnni:
      return Avx512Vnni(adler, data, size);
#endif
    default:
      return Plain(adler, data, size);
  }
}

std::uint32_t Update(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
  static const Code widest = Widest();
  return UpdateWith(widest, adler, data, size);
}

}  // namespace adler
