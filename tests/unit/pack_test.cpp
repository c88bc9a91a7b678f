#include "pack/pack.h"

#include <gtest/gtest.h>

namespace {

constexpr double kSecond = 1.0 / 86400;
using Lines = std::vector<std::string>;

Lines RunReport(double days, std::int64_t input, std::int64_t container) {
  Lines lines;
  pack::Report(days, input, container, {}, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

TEST(PackReport, Lines) {
  EXPECT_EQ(RunReport(2 * kSecond, 40 << 20, 10 << 20),
            (Lines{"Pack time: 00:00:02", "Input  speed: 20.00 MB/Sec", "Output speed: 5.00 MB/Sec",
                   "Out/In ratio: 25.00%"}));
  // An empty input has no ratio, and a time too short to measure no speeds: such lines are left out.
  EXPECT_EQ(RunReport(1 * kSecond, 0, 16),
            (Lines{"Pack time: 00:00:01", "Input  speed: 0.00 MB/Sec", "Output speed: 0.00 MB/Sec"}));
  EXPECT_EQ(RunReport(0, 100, 50), (Lines{"Pack time: 00:00:00", "Out/In ratio: 50.00%"}));
  // In doubles 23 / 160 * 100 is 14.374999999999998 (in wider registers 14.375, printed 14.38).
  EXPECT_EQ(RunReport(0, 160, 23), (Lines{"Pack time: 00:00:00", "Out/In ratio: 14.37%"}));
}

}  // namespace
