#include "pack/pack.h"


#include "Command.h"
#include "Console.h"
#include "Format.h"
#include "Progress.h"

namespace pack {
namespace {

constexpr double kMiB = 1024 * 1024;

void Pack(const std::string& infile, const std::string& outfile, int level, os::Separators separators) {
  WithInputAndOutput(infile, outfile, [&](TLargeCachedFile& input, TLargeCachedFile& output) {
    input.OpenReadPlain(infile, 0);
    output.CreateNewZip(outfile, level);
    const double startSeconds = os::MonotonicSeconds();
    std::int64_t inputSize = 0;
    try {
      // The input is read to its end: the size it reported (none, for a pipe) is a hint for the
      // progress line only.
      Progress progress("Packing");
      const std::int64_t sizeHint = input.Size;
      inputSize = CopyToEnd(input, output, [&](std::int64_t copied) {
        progress.Update(copied, sizeHint, copied, sizeHint);  // a pipe reports no size: no share
      });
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
