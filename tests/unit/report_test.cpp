/*
 * Checks the extraction report and the two formatters for elapsed time and two-decimal figures.
 * Report is run through a helper that keeps both the lines it printed and the error it raised,
 * because a run can print its time line and then fail. The formatters are also called directly,
 * with values chosen at the edges of rounding, sign and range.
 */
#include "extract/report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Error.h"

namespace {

constexpr double kSecond = 1.0 / 86400;
constexpr std::int64_t kMiB = 1 << 20;

// Lines and error are kept together so that a case can check how far the report came before it
// failed.
struct Printed {
  std::vector<std::string> lines;
  std::string error;  // the message of the error raised, if any
};

Printed RunReport(double days, std::int64_t bytes, std::int64_t disk, Separators separators = {}) {
  Printed p;
  try {
    // Lines are collected as they arrive, so those printed before an exception stay in the result.
    extract::Report(days, bytes, disk, separators,
                    [&](std::string_view line) { p.lines.emplace_back(line); });
  } catch (const Error& e) {
    p.error = e.what();
  }
  return p;
}

using Lines = std::vector<std::string>;

TEST(Report, WorkedExample) {
  // The time line drops the half second, but the speeds use the full 2.5 s: 10 / 2.5 is 4 and 40 /
  // 2.5 is 16. The ratio is 40 / 10, or 400%.
  const Printed p = RunReport(2.5 * kSecond, 40 * kMiB, 10 * kMiB);
  EXPECT_EQ(p.lines, (Lines{"Extract time: 00:00:02", "Input  speed: 4.00 MB/Sec",
                            "Output speed: 16.00 MB/Sec", "In/Out ratio: 400.00%"}));
  EXPECT_EQ(p.error, "");
}

TEST(Report, Cases) {
  struct Case {
    const char* name;
    double days;
    std::int64_t bytes, disk;
    Separators separators;
    Lines lines;
    const char* error;
  };
  // A nonzero size over zero time is a division by zero, while 0 / 0 is an invalid operation. The
  // empty container fails before any speed line although its speeds would be 0 / 1, so the ratio
  // has to be worked out before those lines go out. With the clock set back the time loses its
  // sign but the speeds keep theirs: 4 MiB / -2 s is -2.00.
  const Case cases[] = {
      {"zero elapsed time",
       0,
       40 * kMiB,
       10 * kMiB,
       {},
       {"Extract time: 00:00:00"},
       "Floating point division by zero"},
      {"empty container",
       1 * kSecond,
       0,
       0,
       {},
       {"Extract time: 00:00:01"},
       "Invalid floating point operation"},
      {"empty container, no time",
       0,
       0,
       0,
       {},
       {"Extract time: 00:00:00"},
       "Invalid floating point operation"},
      {"clock set back",
       -2 * kSecond,
       8 * kMiB,
       4 * kMiB,
       {},
       {"Extract time: 00:00:02", "Input  speed: -2.00 MB/Sec", "Output speed: -4.00 MB/Sec",
        "In/Out ratio: 200.00%"},
       ""},
      {"25:03:04 shows the time of day",
       (25 * 3600 + 3 * 60 + 4) * kSecond,
       0,
       1,
       {},
       {"Extract time: 01:03:04", "Input  speed: 0.00 MB/Sec", "Output speed: 0.00 MB/Sec",
        "In/Out ratio: 0.00%"},
       ""},
      {"4 MiB to 10 MiB",
       1 * kSecond,
       10 * kMiB,
       4 * kMiB,
       {},
       {"Extract time: 00:00:01", "Input  speed: 4.00 MB/Sec", "Output speed: 10.00 MB/Sec",
        "In/Out ratio: 250.00%"},
       ""},
      // 23 / 160 is 0.14375 on paper, but in doubles 23 / 160 * 100 is 14.374999999999998: computed in
      // wider registers it would come out 14.375 and print 14.38. Every build prints what doubles give.
      {"the ratio in doubles",
       1 * kSecond,
       23,
       160,
       {},
       {"Extract time: 00:00:01", "Input  speed: 0.00 MB/Sec", "Output speed: 0.00 MB/Sec",
        "In/Out ratio: 14.37%"},
       ""},
      {"locale separators",
       2.5 * kSecond,
       40 * kMiB,
       10 * kMiB,
       {',', '.'},
       {"Extract time: 00.00.02", "Input  speed: 4,00 MB/Sec", "Output speed: 16,00 MB/Sec",
        "In/Out ratio: 400,00%"},
       ""},
  };
  for (const Case& c : cases) {
    const Printed p = RunReport(c.days, c.bytes, c.disk, c.separators);
    EXPECT_EQ(p.lines, c.lines) << c.name;
    EXPECT_EQ(p.error, c.error) << c.name;
  }
}

TEST(Report, ElapsedTime) {
  struct Case {
    double days;
    const char* text;
  };
  // Days become whole milliseconds, then whole seconds, then a time of day. 2.9994 s is 2,999.4
  // ms, rounds to 2,999 and shows 2 s; 23:59:59.9996 rounds to 86,400,000 ms, a full day, and
  // shows zero.
  const Case cases[] = {
      {0, "00:00:00"},
      {2.5 * kSecond, "00:00:02"},
      {2.9994 * kSecond, "00:00:02"},  // 2,999 ms: milliseconds are dropped, not rounded into seconds
      {std::nextafter(3000.0 / 86400000, 0.0), "00:00:03"},  // rounded to whole milliseconds first
      {(25 * 3600 + 3 * 60 + 4) * kSecond, "01:03:04"},
      {-(3600 + 1) * kSecond, "01:00:01"},
      {(23 * 3600 + 59 * 60 + 59.9994) * kSecond, "23:59:59"},
      {(23 * 3600 + 59 * 60 + 59.9996) * kSecond, "00:00:00"},  // rounds up to a whole day
  };
  for (const Case& c : cases) EXPECT_EQ(FormatElapsed(c.days, ':'), c.text) << c.days;
  // Proves that the case above really lies below 3,000 ms after the multiplication; otherwise it
  // would pass even if the milliseconds were truncated.
  EXPECT_LT(std::nextafter(3000.0 / 86400000, 0.0) * 86400000, 3000.0);
}

TEST(Report, FixedTwoDecimals) {
  struct Case {
    double value;
    const char* text;
  };
  // Halves go away from zero as the decimal is written: 2.675 is stored slightly below that value
  // and still gives 2.68. Negative zero loses its sign, but a small negative value that rounds to
  // zero keeps it.
  const Case cases[] = {
      {1.125, "1.13"},
      {2.675, "2.68"},
      {-0.005, "-0.01"},
      {0.0, "0.00"},
      {-0.0, "0.00"},
      {0.994999, "0.99"},
      {9.995, "10.00"},
      {99.999, "100.00"},
      {1e-9, "0.00"},
      {-2.5, "-2.50"},
      {1234567.891, "1234567.89"},
      {0.015, "0.02"},
      {1e21, "1000000000000000000000.00"},
      {-0.001, "-0.00"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFixed2(c.value, '.'), c.text) << c.value;
  EXPECT_EQ(FormatFixed2(4, ','), "4,00");
}

TEST(Report, AValueWithNoFigureIsAnInvalidOperation) {
  // Infinity and not-a-number have no digits; a day count whose milliseconds overflow has no time of
  // day. Each used to come out as text ("inf.00", or stray characters for the time).
  auto error = [](auto f) {
    // Only Error is caught, so an exception of another type fails the test instead of passing for
    // the expected message.
    try {
      f();
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  for (double value : {HUGE_VAL, -HUGE_VAL, std::nan("")})
    EXPECT_EQ(error([&] { FormatFixed2(value, '.'); }), "Invalid floating point operation") << value;
  // 1e304 is finite, but multiplied by 86,400,000 it exceeds the largest double and becomes
  // infinite.
  for (double days : {1e304, -1e304, HUGE_VAL, std::nan("")})
    EXPECT_EQ(error([&] { FormatElapsed(days, ':'); }), "Invalid floating point operation") << days;
  // This is 8.64e19 ms, more than a 64-bit integer holds, so the whole days must be taken off
  // before any conversion to an integer.
  EXPECT_EQ(FormatElapsed(1e12, ':'), "00:00:00");  // a whole number of days, still within range
}

}  // namespace
