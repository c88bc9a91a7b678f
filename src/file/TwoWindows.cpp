#include "TwoWindows.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QX4_RESOLVE_VECTORS 1
#include <immintrin.h>
#endif

namespace twowindows {
namespace {

struct TWindows {
  std::array<std::uint8_t, kWindow> A{}, B{};
  TWindows() {
    for (std::uint32_t i = 0; i < kWindow; ++i) {
      const auto low = static_cast<std::uint8_t>(i & 0xff), high = static_cast<std::uint8_t>(i >> 8);
      A[i] = low;
      B[i] = high != low ? high : static_cast<std::uint8_t>(high + 128);
    }
  }
};

const TWindows& Windows() {
  static const TWindows windows;
  return windows;
}

}  // namespace

const std::uint8_t* WindowA() {
  return Windows().A.data();
}

const std::uint8_t* WindowB() {
  return Windows().B.data();
}

std::uint32_t EndOfLastDifference(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t count,
                                  std::uint32_t from) {
  // From the end, a word at a time: most of a region's bytes are the same in both runs.
  std::uint32_t end = count;
  while (end >= 8) {
    std::uint64_t x = 0, y = 0;
    std::memcpy(&x, a + end - 8, 8);
    std::memcpy(&y, b + end - 8, 8);
    if (x != y) break;
    end -= 8;
  }
  while (end > 0 && a[end - 1] == b[end - 1]) --end;
  return from + end;
}

namespace {

// Bytes [from, to) of run A made exact, each that differs from run B's taking its window byte, without a
// branch (in data that keep naming the window most bytes do). Returns how many differed; `wrong` is set
// where one names no position, or one before the window.
std::uint32_t ResolveSpan(std::uint8_t* __restrict a, const std::uint8_t* __restrict b, std::uint32_t from,
                          std::uint32_t to, const std::uint8_t* __restrict window, int missing,
                          unsigned& wrong) {
  std::uint32_t changed = 0;
  unsigned bad = 0;
  for (std::uint32_t i = from; i < to; ++i) {
    const unsigned x = a[i], y = b[i];
    const unsigned differs = x != y;
    const unsigned high = y & 127;
    // The pair names a position where B holds its high byte, or the high byte + 128 where that would
    // equal the low byte (see PositionOf).
    const unsigned named = (y >> 7) == static_cast<unsigned>(high == x);
    const int at = static_cast<int>(high * 256 + x) - missing;
    bad |= differs & ((named ^ 1u) | static_cast<unsigned>(at < 0));
    const std::uint8_t from_window = window[at < 0 ? 0 : at];
    a[i] = differs != 0 ? from_window : static_cast<std::uint8_t>(x);
    changed += differs;
  }
  wrong |= bad;
  return changed;
}

#ifdef QX4_RESOLVE_VECTORS

// ResolveSpan 16 bytes at a time, each half as eight 32-bit lanes whose window bytes are gathered: the
// gather reads 4 bytes at a position, so `window` is followed by 3 bytes that may be read.
__attribute__((target("avx2"))) std::uint32_t ResolveSpanAvx2(std::uint8_t* a, const std::uint8_t* b,
                                                              std::uint32_t from, std::uint32_t to,
                                                              const std::uint8_t* window, int missing,
                                                              unsigned& wrong) {
  const __m256i seven = _mm256_set1_epi32(127), zero = _mm256_setzero_si256(), ones = _mm256_set1_epi32(-1),
                lowByte = _mm256_set1_epi32(0xff), missingLanes = _mm256_set1_epi32(missing);
  const auto* base = reinterpret_cast<const int*>(window);
  __m256i bad = zero;
  std::uint32_t changed = 0, i = from;
  for (; i + 16 <= to; i += 16) {
    const __m128i xa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i xb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(xa, xb)));
    if (same == 0xffff) continue;
    changed += 16 - static_cast<std::uint32_t>(std::popcount(same));
    __m256i half[2];
    for (int h = 0; h < 2; ++h) {
      const __m256i x = _mm256_cvtepu8_epi32(h == 0 ? xa : _mm_srli_si128(xa, 8));
      const __m256i y = _mm256_cvtepu8_epi32(h == 0 ? xb : _mm_srli_si128(xb, 8));
      const __m256i differs = _mm256_xor_si256(_mm256_cmpeq_epi32(x, y), ones);
      const __m256i high = _mm256_and_si256(y, seven);
      // Named where B's top bit is set exactly where its other bits equal A's byte (see PositionOf).
      const __m256i unnamed = _mm256_xor_si256(_mm256_cmpeq_epi32(high, x), _mm256_cmpgt_epi32(y, seven));
      const __m256i at = _mm256_sub_epi32(_mm256_add_epi32(_mm256_slli_epi32(high, 8), x), missingLanes);
      const __m256i before = _mm256_cmpgt_epi32(zero, at);
      bad = _mm256_or_si256(bad, _mm256_and_si256(differs, _mm256_or_si256(unnamed, before)));
      // The lanes that differ and name a position in the window take its byte; the others keep A's.
      const __m256i got = _mm256_mask_i32gather_epi32(x, base, at, _mm256_andnot_si256(before, differs), 1);
      half[h] = _mm256_and_si256(got, lowByte);
    }
    // The lanes back to bytes, in order: packing works within 128-bit halves.
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(half[0], half[1]), 0xd8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a + i),
                     _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
  }
  wrong |= _mm256_testz_si256(bad, bad) ? 0u : 1u;
  return changed + ResolveSpan(a, b, i, to, window, missing, wrong);
}

#endif  // QX4_RESOLVE_VECTORS

Code Widest() {
  return Runs(Code::Avx2) ? Code::Avx2 : Code::Plain;
}

}  // namespace

bool Runs(Code code) {
  switch (code) {
    case Code::Plain:
      return true;
#ifdef QX4_RESOLVE_VECTORS
    case Code::Avx2:
      return __builtin_cpu_supports("avx2");
#endif
    default:
      return false;
  }
}

bool ResolveWith(Code code, std::uint8_t* a, const std::uint8_t* b, std::uint32_t count,
                 const std::uint8_t* window, std::uint32_t windowSize, std::uint32_t* resolved) {
  const auto missing = static_cast<int>(kWindow - windowSize);
  std::uint32_t changed = 0;
  unsigned wrong = 0;
  // The window with room after it for the vector code's gathers.
  std::array<std::uint8_t, kWindow + 4> padded;
  const bool vectors = code == Code::Avx2 && Runs(code);
  if (vectors) {
    std::memcpy(padded.data(), window, windowSize);
    std::memset(padded.data() + windowSize, 0, 4);
    window = padded.data();
  }
  const auto span = [&](std::uint32_t from, std::uint32_t to) {
#ifdef QX4_RESOLVE_VECTORS
    if (vectors) return ResolveSpanAvx2(a, b, from, to, window, missing, wrong);
#endif
    return ResolveSpan(a, b, from, to, window, missing, wrong);
  };
  // A run of 64 bytes the same in both is skipped; any other is resolved whole.
  constexpr std::uint32_t kSpan = 64;
  std::uint32_t k = 0;
  for (; k + kSpan <= count; k += kSpan)
    if (std::memcmp(a + k, b + k, kSpan) != 0) changed += span(k, k + kSpan);
  changed += span(k, count);
  if (resolved != nullptr) *resolved = changed;
  return wrong == 0;
}

bool Resolve(std::uint8_t* a, const std::uint8_t* b, std::uint32_t count, const std::uint8_t* window,
             std::uint32_t windowSize, std::uint32_t* resolved) {
  static const Code widest = Widest();
  return ResolveWith(widest, a, b, count, window, windowSize, resolved);
}

}  // namespace twowindows
