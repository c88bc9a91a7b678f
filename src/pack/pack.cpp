#include "pack/pack.h"

#include "cli/Command.h"
#include "cli/Console.h"
#include "cli/Format.h"
#include "cli/Progress.h"
#include "os/os.h"

namespace pack {
namespace {

constexpr double kMiB = 1024 * 1024;

void Pack(const std::string& infile, const std::string& outfile, int level, Separators separators) {
  // Binary data on a terminal help nobody and can upset it.
  if (os::LeadsToStandardOutput(outfile) && os::StandardOutputIsTerminal())
    throw Error("The container would go to a terminal: redirect standard output to a file or a pipe");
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

void Report(double elapsedDays, std::int64_t inputSize, std::int64_t containerSize, Separators separators,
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
  // A level with only one file name is a missing outfile (a file named like a level is "./-5").
  static constexpr CommandSkeleton kQx4pack{
      "qx4pack 1.0 -- Packs a file into a ZLIB stream container", "Syntax: qx4pack [-LEVEL] infile outfile",
      [](const std::vector<std::string>& a) {
        return (a.size() == 3 && !IsLevel(a[1])) || (a.size() == 4 && IsLevel(a[1]));
      },
      [](const std::vector<std::string>& a, const Separators& separators) {
        const int level = a.size() == 4 ? a[1][1] - '0' : 6;
        Pack(a[a.size() - 2], a[a.size() - 1], level, separators);
      }};
  return RunSkeleton(kQx4pack, args);
}

}  // namespace pack
