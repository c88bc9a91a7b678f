#include "TwoWindows.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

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

}  // namespace

bool Resolve(std::uint8_t* a, const std::uint8_t* b, std::uint32_t count, const std::uint8_t* window,
             std::uint32_t windowSize, std::uint32_t* resolved) {
  const auto missing = static_cast<int>(kWindow - windowSize);
  std::uint32_t changed = 0;
  unsigned wrong = 0;
  // A run of 64 bytes the same in both is skipped; any other is resolved whole.
  constexpr std::uint32_t kSpan = 64;
  std::uint32_t k = 0;
  for (; k + kSpan <= count; k += kSpan)
    if (std::memcmp(a + k, b + k, kSpan) != 0)
      changed += ResolveSpan(a, b, k, k + kSpan, window, missing, wrong);
  changed += ResolveSpan(a, b, k, count, window, missing, wrong);
  if (resolved != nullptr) *resolved = changed;
  return wrong == 0;
}

}  // namespace twowindows
