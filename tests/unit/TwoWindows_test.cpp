// A region whose window is not known yet, inflated twice with the two made-up windows: the bytes that
// differ name window positions, and with the true window they come out as zlib gives them from the
// stream's start; a run can also go on with the true window once it is known (the late window).
#include "TwoWindows.h"

#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FastInflate.h"
#include "test_support.h"

namespace {

using twowindows::kWindow;

// `data` deflated as raw data after `window` (its dictionary): what a region of a longer stream holds.
Bytes RawAfter(const Bytes& window, const Bytes& data) {
  return ZlibStreamWith(data, 6, -15, window);
}

// Inflates `stream` whole after `window`, in steps of `step` bytes of output.
Bytes InflateAfter(TRegionRun& run, const Bytes& stream, const std::uint8_t* window, std::size_t size,
                   std::uint32_t step) {
  run.Start(stream.data(), static_cast<std::uint32_t>(stream.size()), 0, window,
            static_cast<std::uint32_t>(size));
  Bytes out(4 << 20);
  std::uint32_t at = 0;
  for (;;) {
    std::uint32_t given = 0;
    const TRegionRun::Status status =
        run.Inflate(out.data() + at, std::min<std::uint32_t>(step, 4 << 20), given);
    at += given;
    if (status != TRegionRun::Status::RoomFilled) {
      EXPECT_EQ(status, TRegionRun::Status::StreamEnded);
      break;
    }
  }
  out.resize(at);
  return out;
}

TEST(TwoWindows, EachPositionHasAPairOfItsOwnAndNoOtherPairNamesOne) {
  const std::uint8_t* a = twowindows::WindowA();
  const std::uint8_t* b = twowindows::WindowB();
  for (std::uint32_t i = 0; i < kWindow; ++i) {
    ASSERT_NE(a[i], b[i]) << i;
    ASSERT_EQ(twowindows::PositionOf(a[i], b[i]), static_cast<int>(i));
  }
  // Of all 65,536 pairs, those of the positions name them, and equal bytes and every other pair none.
  int named = 0;
  for (int x = 0; x < 256; ++x)
    for (int y = 0; y < 256; ++y) {
      const int position = twowindows::PositionOf(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y));
      if (position < 0) continue;
      ++named;
      EXPECT_NE(x, y);
      EXPECT_EQ(a[position], x);
      EXPECT_EQ(b[position], y);
    }
  EXPECT_EQ(named, static_cast<int>(kWindow));
}

TEST(TwoWindows, TheEndOfTheLastDifference) {
  struct Case {
    const char* A;
    const char* B;
    std::uint32_t From, End;
  } cases[] = {
      {"same bytes", "same bytes", 100, 100},
      {"x", "y", 0, 1},
      {"differs at the end: x", "differs at the end: y", 7, 7 + 21},
      {"first byte differs, then 16 the same...", "Xirst byte differs, then 16 the same...", 0, 1},
      {"two places: a.........b.........", "two places: A.........B.........", 3, 3 + 23},
  };
  for (const Case& c : cases) {
    const auto n = static_cast<std::uint32_t>(std::string(c.A).size());
    EXPECT_EQ(twowindows::EndOfLastDifference(reinterpret_cast<const std::uint8_t*>(c.A),
                                              reinterpret_cast<const std::uint8_t*>(c.B), n, c.From),
              c.End)
        << c.A;
  }
}

// The codes of Resolve this processor runs.
std::vector<twowindows::Code> Codes() {
  std::vector<twowindows::Code> codes;
  for (const twowindows::Code code : {twowindows::Code::Plain, twowindows::Code::Avx2})
    if (twowindows::Runs(code)) codes.push_back(code);
  return codes;
}

// Data that refer into their window: the two runs, resolved with the true window, give what zlib gives
// inflating from the true window; on both engines, in steps of output that end anywhere.
TEST(TwoWindows, TheTwoRunsResolvedWithTheTrueWindowAreZlibsOutput) {
  const Bytes window = Words(kWindow, 7);
  struct Case {
    const char* Name;
    Bytes Data;
  } cases[] = {
      {"words", Words(300000, 8)},
      {"drifting", Drifting(300000, 9)},
      {"the window again",
       [&] {
         Bytes d(window.begin(), window.end());
         const Bytes more = Words(50000, 10);
         d.insert(d.end(), more.begin(), more.end());
         return d;
       }()},
      {"noise", Noise(70000, 11)},
  };
  for (const Case& c : cases) {
    const Bytes stream = RawAfter(window, c.Data);
    for (bool fast : {false, true})
      for (std::uint32_t step : {4097u, 1u << 20}) {
        TRegionRun a(fast), b(fast);
        Bytes outA = InflateAfter(a, stream, twowindows::WindowA(), kWindow, step);
        const Bytes outB = InflateAfter(b, stream, twowindows::WindowB(), kWindow, step);
        ASSERT_EQ(outA.size(), c.Data.size()) << c.Name;
        ASSERT_EQ(outB.size(), c.Data.size()) << c.Name;
        for (const twowindows::Code code : Codes()) {
          Bytes resolved = outA;
          ASSERT_TRUE(twowindows::ResolveWith(code, resolved.data(), outB.data(),
                                              static_cast<std::uint32_t>(resolved.size()), window.data(),
                                              kWindow))
              << c.Name;
          EXPECT_TRUE(resolved == c.Data)
              << c.Name << " fast " << fast << " step " << step << " code " << static_cast<int>(code);
        }
      }
  }
}

// Near the stream's start the window is shorter than 32 KiB: a byte that names a position before it
// (a reach back past the stream's start) makes the region unusable; one within it is resolved.
TEST(TwoWindows, APositionBeforeAShortWindowIsRefused) {
  const Bytes window = Words(kWindow, 3);
  Bytes data(window.begin(), window.begin() + 2000);  // matches 32 KiB back
  const Bytes stream = RawAfter(window, data);
  TRegionRun a(false), b(false);
  Bytes outA = InflateAfter(a, stream, twowindows::WindowA(), kWindow, 1 << 20);
  const Bytes outB = InflateAfter(b, stream, twowindows::WindowB(), kWindow, 1 << 20);
  const auto n = static_cast<std::uint32_t>(outA.size());
  Bytes copy = outA;
  // Only its last 1000 bytes: the data reach before them.
  EXPECT_FALSE(twowindows::Resolve(copy.data(), outB.data(), n, window.data() + kWindow - 1000, 1000));
  // All of it.
  EXPECT_TRUE(twowindows::Resolve(outA.data(), outB.data(), n, window.data(), kWindow));
  EXPECT_TRUE(outA == data);
  // A pair that no position has: the runs cannot have come from one stream.
  Bytes x{1, 2, 3}, y{1, 2, 3};
  y[1] = x[1];  // equal: known
  EXPECT_TRUE(twowindows::Resolve(x.data(), y.data(), 3, window.data(), kWindow));
  x[1] = 5;
  y[1] = 6 + 128;  // a high byte + 128 only where it equals the low byte
  EXPECT_FALSE(twowindows::Resolve(x.data(), y.data(), 3, window.data(), kWindow));
}

// Every code resolves each position, the window's last byte too, from a window of any size, counts the
// bytes that named one, and refuses a pair that names no position or a position before a short window,
// wherever it stands among 16 bytes. (Bytes made directly, as a run's would be: equal ones known.)
TEST(TwoWindows, EveryCodeResolvesEveryPositionAndRefusesTheSamePairs) {
  const Bytes window = Noise(kWindow, 5);
  const std::uint8_t* windowA = twowindows::WindowA();
  const std::uint8_t* windowB = twowindows::WindowB();
  constexpr std::uint32_t kCount = 3 * kWindow + 13;  // not a whole number of vectors
  for (const std::uint32_t size : {kWindow, 1000u}) {
    const std::uint32_t missing = kWindow - size;
    // Every position in turn, each third byte a known one; a short window gets only those within it.
    Bytes a(kCount), b(kCount), expected(kCount);
    std::uint32_t named = 0;
    for (std::uint32_t i = 0; i < kCount; ++i) {
      const std::uint32_t position = missing + (i * 7919u) % size;
      if (i % 3 == 0) {
        a[i] = b[i] = expected[i] = static_cast<std::uint8_t>(i * 13);
      } else {
        a[i] = windowA[position];
        b[i] = windowB[position];
        expected[i] = window[position];
        ++named;
      }
    }
    // The window's last byte, among whole vectors and in the bytes after the last one.
    for (const std::uint32_t i : {16u, kCount - 1}) {
      named += i % 3 == 0 ? 1 : 0;
      a[i] = windowA[kWindow - 1];
      b[i] = windowB[kWindow - 1];
      expected[i] = window[kWindow - 1];
    }
    const std::uint8_t* last = window.data() + missing;
    for (const twowindows::Code code : Codes()) {
      Bytes out = a;
      std::uint32_t resolved = 0;
      ASSERT_TRUE(twowindows::ResolveWith(code, out.data(), b.data(), kCount, last, size, &resolved));
      EXPECT_TRUE(out == expected) << "code " << static_cast<int>(code) << " window " << size;
      EXPECT_EQ(resolved, named) << "code " << static_cast<int>(code);
      // One pair that names nothing, or (short window) a position before it, at each place among 32 bytes.
      for (std::uint32_t at = 0; at < 32; ++at) {
        Bytes x = a, y = b;
        const std::uint32_t i = 64 + at;
        if (size < kWindow) {
          x[i] = windowA[0];
          y[i] = windowB[0];
        } else {
          x[i] = 5;
          y[i] = 6 + 128;
        }
        EXPECT_FALSE(twowindows::ResolveWith(code, x.data(), y.data(), kCount, last, size))
            << "code " << static_cast<int>(code) << " at " << at;
      }
    }
  }
}

}  // namespace
