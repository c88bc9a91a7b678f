/*
 * Checks the pack command at three levels: the report lines for given times and sizes, the parsing
 * of an argument list, and whole runs inside the test process. Pure functions are driven by
 * literal values and a table. Runs go through a fixture that redirects standard output to a file
 * in the test's own folder and compares what follows the banner.
 */
#include "pack/pack.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/Command.h"
#include "test_support.h"

namespace {

// Report takes its time in days, so the tests scale seconds by this.
constexpr double kSecond = 1.0 / 86400;
using Lines = std::vector<std::string>;

Lines RunReport(double days, std::int64_t input, std::int64_t container) {
  Lines lines;
  // The callback receives a view, so each line is copied into a string that can outlive the call.
  pack::Report(days, input, container, {}, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

TEST(PackReport, Lines) {
  // 40 MiB read in 2 s is 20 MB/Sec, 10 MiB written is 5, and 10 / 40 is 25%.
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

TEST(PackArguments, Table) {
  struct Case {
    std::vector<std::string> args;  // after argument 0
    bool fit;
    int level;
    std::uint32_t threads;
  };
  // Without options the level is 6 and the thread count 0. In rows that do not fit, the last two
  // values are placeholders and are not compared.
  const Case cases[] = {
      {{"in", "out"}, true, 6, 0},
      {{"-9", "in", "out"}, true, 9, 0},
      {{"-p", "3", "in", "out"}, true, 6, 3},
      {{"-1", "-p", "64", "in", "out"}, true, 1, 64},
      {{"-p", "2", "-0", "-", "-"}, true, 0, 2},
      {{"in", "-p"}, true, 6, 0},  // an outfile named -p
      {{}, false, 0, 0},
      {{"in"}, false, 0, 0},
      {{"-5", "in"}, false, 0, 0},
      {{"in", "out", "x"}, false, 0, 0},
      {{"-5", "-6", "in", "out"}, false, 0, 0},
      {{"-p", "in", "out"}, false, 0, 0},
      {{"-p", "2", "in"}, false, 0, 0},
      {{"-p", "0", "in", "out"}, false, 0, 0},
      {{"-p", "65", "in", "out"}, false, 0, 0},
      {{"-p", "x", "in", "out"}, false, 0, 0},
      {{"-p", "-2", "in", "out"}, false, 0, 0},
      {{"-p", "007", "in", "out"}, false, 0, 0},
      {{"-p", "2", "-p", "2", "in", "out"}, false, 0, 0},
      {{"in", "out", "-p", "2"}, false, 0, 0},
      {{"-p", "in", "out", "x"}, false, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"qx4pack"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::optional<pack::Options> o = pack::ParseArguments(args);
    ASSERT_EQ(o.has_value(), c.fit) << ::testing::PrintToString(c.args);
    // A rejected list has no options to look at; reading the empty optional would be undefined.
    if (!o) continue;
    EXPECT_EQ(o->level, c.level) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o->threads, c.threads) << ::testing::PrintToString(c.args);
    // In every accepted row the files are the last two arguments, even when one of them looks like
    // an option.
    EXPECT_EQ(o->infile, args[args.size() - 2]);
    EXPECT_EQ(o->outfile, args.back());
  }
}

// Whatever a run raises ends in the "Fatal error: " line, the standard exceptions too.
TEST(CommandFailures, EveryFailureHasItsMessage) {
  EXPECT_EQ(FailureMessage(Error("Read beyond EOF in TLargeCachedFile.ReadBufferZip")),
            "Read beyond EOF in TLargeCachedFile.ReadBufferZip");
  EXPECT_EQ(FailureMessage(std::bad_alloc()), "Out of memory");
  EXPECT_EQ(FailureMessage(std::system_error(EAGAIN, std::generic_category())), RunTimeError(EAGAIN));
}

class PackRun : public FileTest {
 protected:
  // The command in-process; returns the status and what it printed after the banner.
  std::pair<int, std::string> Run(const std::vector<std::string>& args) {
    CaptureStdout capture(Path("console.txt"));
    const int status = pack::Run(args);
    std::string console = capture.Text();
    // The banner ends at the first blank line, four characters long. Without one the whole output
    // is returned, so a mismatch shows everything printed.
    const std::size_t banner = console.find("\r\n\r\n");
    return {status, banner == std::string::npos ? console : console.substr(banner + 4)};
  }
};

TEST_F(PackRun, ThreadsThatCannotStartEndInAFatalErrorAndTouchNoFile) {
  WriteAll(Path("in"), Text(100000));
  // The output file exists beforehand, so that truncating, replacing or removing it would show in
  // the last check.
  WriteAll(Path("out"), Text(3));
  // The second start fails, not the first, so the run has to give up with one thread already
  // started.
  os::seam::FailNth(os::seam::Call::StartThread, 2, EAGAIN);
  const auto [status, console] = Run({"qx4pack", "-p", "4", Path("in"), Path("out")});
  EXPECT_EQ(console, "Fatal error: " + RunTimeError(EAGAIN) + "\r\n");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(ReadAll(Path("out")), Text(3));
}

}  // namespace
