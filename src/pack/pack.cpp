#include "pack/pack.h"

#include <algorithm>
#include <cstdlib>

#include "Command.h"
#include "Console.h"
#include "Format.h"

namespace pack {
namespace {

constexpr double kMiB = 1024 * 1024;

// A progress line on standard error for a person watching a terminal, once a run has taken more than
// a moment; nothing at all when standard error is not a terminal.
class Progress {
 public:
  explicit Progress(std::int64_t total)
      : total_(total), enabled_(total > 0 && os::StandardErrorIsTerminal()) {}

  void Update(std::int64_t done) {
    if (!enabled_) return;
    const double now = os::MonotonicSeconds();
    if (now - start_ < delay_ || now - last_ < kInterval) return;
    last_ = now;
    // A file that grows while it is packed goes past its size.
    const auto percent = static_cast<int>(std::min(static_cast<double>(done) * 100 / static_cast<double>(total_), 100.0));
    const std::string line =
        "\rPacking: " + std::to_string(percent) + "% (" +
        std::to_string(static_cast<std::int64_t>(static_cast<double>(done) / kMiB)) + " of " +
        std::to_string(static_cast<std::int64_t>(static_cast<double>(total_) / kMiB)) + " MiB)";
    os::WriteStandardError(line);
    shown_ = line.size();
  }

  // Clears the line, so that the console's own lines start clean.
  ~Progress() {
    if (shown_ == 0) return;
    std::string blank(shown_ + 1, ' ');
    blank.front() = blank.back() = '\r';
    os::WriteStandardError(blank);
  }

 private:
  // Seconds before the line first shows. QX4_PROGRESS_DELAY sets another value: a testing aid, so
  // that a test need not make a run slow.
  static double Delay() {
    const char* setting = std::getenv("QX4_PROGRESS_DELAY");
    return setting != nullptr && *setting != '\0' ? std::atof(setting) : 1.0;
  }

  static constexpr double kInterval = 0.25;
  std::int64_t total_;
  double delay_ = Delay();
  bool enabled_;
  double start_ = os::MonotonicSeconds();
  double last_ = 0;
  std::size_t shown_ = 0;
};

void Pack(const std::string& infile, const std::string& outfile, int level, os::Separators separators) {
  WithInputAndOutput(infile, outfile, [&](TLargeCachedFile& input, TLargeCachedFile& output) {
    input.OpenReadPlain(infile, 0);
    output.CreateNewZip(outfile, level);
    const double startSeconds = os::MonotonicSeconds();
    std::int64_t inputSize = 0;
    try {
      // The input is read to its end: the size it reported (none, for a pipe) is a hint for the
      // progress line only.
      Progress progress(input.Size);
      inputSize = CopyToEnd(input, output, [&](std::int64_t copied) { progress.Update(copied); });
      // The container is complete only once the stream is finished and the header written.
      output.Close();
    } catch (...) {
      output.Abandon();  // a failed run never finishes the container: its header keeps saying so
      throw;
    }
    PrintLine("Done.");
    Report(DaysSince(startSeconds), inputSize, output.GetDiskSize(), separators, PrintLine);
  });
}

// "-0" to "-9".
bool IsLevel(const std::string& arg) {
  return arg.size() == 2 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
}

}  // namespace

void Report(double elapsedDays, std::int64_t inputSize, std::int64_t containerSize, os::Separators separators,
            const std::function<void(std::string_view)>& print) {
  print("Pack time: " + FormatElapsed(elapsedDays, separators.time));
  const double seconds = elapsedDays * 86400;
  if (seconds > 0) {
    print("Input  speed: " +
          FormatFixed2(static_cast<double>(inputSize) / seconds / kMiB, separators.decimal) + " MB/Sec");
    print("Output speed: " +
          FormatFixed2(static_cast<double>(containerSize) / seconds / kMiB, separators.decimal) + " MB/Sec");
  }
  if (inputSize > 0)
    print("Out/In ratio: " +
          FormatFixed2(static_cast<double>(containerSize) / static_cast<double>(inputSize) * 100,
                       separators.decimal) +
          "%");
}

int Run(const std::vector<std::string>& args) {
  const os::Separators separators = os::LocaleSeparators();
  PrintBanner("qx4pack 1.0 -- Packs a file into a ZLIB stream container");
  // A level with only one file name is a missing outfile (a file named like a level is "./-5").
  const bool withLevel = args.size() == 4 && IsLevel(args[1]);
  if (!(args.size() == 3 && !IsLevel(args[1])) && !withLevel) {
    PrintLine("Syntax: qx4pack [-LEVEL] infile outfile");
    PrintLine("");
    return 2;
  }
  const int level = withLevel ? args[1][1] - '0' : 6;
  try {
    Pack(args[args.size() - 2], args[args.size() - 1], level, separators);
  } catch (const Error& e) {
    PrintLine(std::string("Fatal error: ") + e.what());
    return 1;
  }
  return 0;
}

}  // namespace pack
