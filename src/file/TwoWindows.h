// A region of a stream whose 32 KiB window is not known yet is inflated twice, with two made-up windows
// A and B that differ at every position and whose pair of bytes names the position. A byte that comes
// out the same in both runs is a literal or comes from the region's own output: it is known. A byte
// that differs came from window position i, which the pair names: once the window before the region is
// known, the byte is window[i]. As soon as one run's last 32 KiB hold no byte that differs, the rest of
// that run is exact, and the other run can stop.
#pragma once

#include <cstdint>

namespace twowindows {

inline constexpr std::uint32_t kWindow = 32768;

// The two made-up windows, kWindow bytes each.
const std::uint8_t* WindowA();
const std::uint8_t* WindowB();

// The window position that a byte of run A and the byte of run B at the same place name; -1 where the
// pair is no position's (the runs went apart otherwise: they cannot have come from one stream).
inline int PositionOf(std::uint8_t a, std::uint8_t b) {
  // A holds the position's low byte, B its high byte, or the high byte + 128 where the two would be equal.
  const int high = b < 128 ? b : b - 128;
  if ((b < 128) == (high == a)) return -1;
  return high * 256 + a;
}

// The end of the last byte in `count` bytes at which `a` and `b` differ, counted from `from` (the offset
// of `a` and `b` in their outputs); `from` where none does.
std::uint32_t EndOfLastDifference(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t count,
                                  std::uint32_t from);

// Makes run A's first `count` bytes (`a`) exact with the window that the stream had before the region:
// `window`, its last `windowSize` bytes (all 32 KiB, or the whole output before the region where that is
// less). False where a byte names a position before the window's bytes (the stream would reach back past
// its start there), or a pair no position has.
// `resolved`, where given, is set to the count of bytes that named a position. (Where it returns false,
// `a` is left with other bytes changed too.)
bool Resolve(std::uint8_t* a, const std::uint8_t* b, std::uint32_t count, const std::uint8_t* window,
             std::uint32_t windowSize, std::uint32_t* resolved = nullptr);

// The codes Resolve may take: byte by byte, or 16 bytes at a time with the window bytes gathered. It
// takes the widest this processor runs; tests take each.
enum class Code { Plain, Avx2 };
bool Runs(Code code);
bool ResolveWith(Code code, std::uint8_t* a, const std::uint8_t* b, std::uint32_t count,
                 const std::uint8_t* window, std::uint32_t windowSize, std::uint32_t* resolved = nullptr);

}  // namespace twowindows
