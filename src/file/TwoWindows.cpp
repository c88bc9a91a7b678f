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

bool Resolve(std::uint8_t* a, const std::uint8_t* b, std::uint32_t count, const std::uint8_t* window,
             std::uint32_t windowSize) {
  const auto missing = static_cast<int>(kWindow - windowSize);
  const auto fix = [&](std::uint32_t k) {
    const int position = PositionOf(a[k], b[k]);
    if (position < missing) return false;
    a[k] = window[position - missing];
    return true;
  };
  std::uint32_t k = 0;
  // Eight bytes at a time: where they differ, a bit for each byte that does, taken lowest first.
  for (; k + 8 <= count; k += 8) {
    std::uint64_t x = 0, y = 0;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    std::uint64_t differ = x ^ y;
    if (differ == 0) continue;
    differ |= differ >> 4;
    differ |= differ >> 2;
    differ |= differ >> 1;
    differ &= 0x0101010101010101u;
    for (; differ != 0; differ &= differ - 1) {
      const auto at = k + static_cast<std::uint32_t>(std::countr_zero(differ) / 8);
      if (!fix(at)) return false;
    }
  }
  for (; k < count; ++k)
    if (a[k] != b[k] && !fix(k)) return false;
  return true;
}

}  // namespace twowindows
