#include "pack/pack.h"

#include <algorithm>
#include <memory>

#include "Memory.h"
#include "ParallelZipWriter.h"
#include "cli/Command.h"
#include "cli/Console.h"
#include "cli/Copy.h"
#include "cli/Format.h"
#include "cli/Progress.h"
#include "os/os.h"

namespace pack {
namespace {

constexpr double kMiB = 1024 * 1024;

// "-0" to "-9".
bool IsLevel(const std::string& arg) {
  return arg.size() == 2 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
}

// A thread count from 1 to the parallel writer's largest, in plain decimal digits.
std::optional<std::uint32_t> ThreadCount(const std::string& arg) {
  if (arg.empty() || arg.size() > 2 || arg.find_first_not_of("0123456789") != std::string::npos) return {};
  const auto n = static_cast<std::uint32_t>(std::stoul(arg));
  if (n < 1 || n > TParallelZipWriter::kLargestThreadCount) return {};
  return n;
}

// The run of one packing, with either writer: a cached file (one thread) or the parallel writer.
template <class Output>
void Pack(const Options& o, Separators separators,
          const std::function<std::unique_ptr<Output>()>& newOutput) {
  // Every block the run needs is taken with the output object, before the input is opened and an older
  // output deleted: where memory is short, the run ends having destroyed nothing.
  Block transfer;
  const auto newOutputAndTransfer = [&] {
    transfer = NewBlock(kCommandCacheSize);
    return newOutput();  // last: its threads give way to what is taken before
  };
  WithInputAndOutput<Output>(
      o.infile, o.outfile, [&](TLargeCachedFile& input) { input.OpenReadPlain(o.infile, 0); },
      newOutputAndTransfer,
      [&](TLargeCachedFile& input, Output& output) {
        output.CreateNewZip(o.outfile, o.level);
        const double startSeconds = os::MonotonicSeconds();
        std::int64_t inputSize = 0;
        try {
          // The input is read to its end: the size it reported (none, for a pipe) is a hint for the
          // progress line only.
          Progress progress("Packing");
          const std::int64_t sizeHint = input.Size;
          inputSize = CopyToEnd(
              input, transfer.get(), kCommandCacheSize,
              [&](const std::uint8_t* bytes, std::uint32_t count) { output.WriteBuffer(bytes, count); },
              [&](std::int64_t copied) { ShowCopyProgress(progress, input, sizeHint, copied); });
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

void Pack(const Options& o, Separators separators) {
  // Binary data on a terminal help nobody and can upset it.
  if (os::LeadsToStandardOutput(o.outfile) && os::StandardOutputIsTerminal())
    throw Error("The container would go to a terminal: redirect standard output to a file or a pipe");
  const std::uint32_t threads =
      o.threads > 0 ? o.threads : std::min(os::ProcessorCount(), TParallelZipWriter::kLargestThreadCount);
  // "-p 1" is zlib's own single stream; without -p the pieces are the same on every machine, one
  // processor included, so that a container packed on a small machine extracts on every core of a big one.
  // Each writer takes its deflate streams' memory when it is made, before anything is deleted.
  if (o.threads == 1) {
    return Pack<TLargeCachedFile>(o, separators, [&o] {
      std::unique_ptr<TLargeCachedFile> output = NewCachedFile();
      output->PrepareZip(o.level);
      return output;
    });
  }
  // Without -p, the threads give way where the writer for as many of them cannot be made (no memory, or a
  // thread that cannot start): fewer make the same container, so wherever one processor finishes, any
  // number does. (Whatever else failed fails again with fewer, down to one, whose failure is raised.)
  Pack<TParallelZipWriter>(o, separators, [&o, threads] {
    for (std::uint32_t n = threads;; n = std::max(n / 2, 1u)) {
      try {
        auto output = OrOutOfMemory([n] { return std::make_unique<TParallelZipWriter>(n); });
        output->PrepareZip(o.level);
        return output;
      } catch (const Error&) {
        if (o.threads != 0 || n == 1) throw;
      }
    }
  });
}

}  // namespace

std::optional<Options> ParseArguments(const std::vector<std::string>& args) {
  Options o;
  bool level = false, threads = false;
  std::size_t i = 1;
  // The options, each at most once, in any order, before the two names. A name that looks like an
  // option is given with a path ("./-5", "./-p").
  for (; i + 2 < args.size(); ++i) {
    if (IsLevel(args[i]) && !level) {
      o.level = args[i][1] - '0';
      level = true;
    } else if (args[i] == "-p" && !threads && i + 3 < args.size()) {
      const std::optional<std::uint32_t> n = ThreadCount(args[++i]);
      if (!n) return {};
      o.threads = *n;
      threads = true;
    } else {
      return {};
    }
  }
  if (i + 2 != args.size() || IsLevel(args[i]) || args[i] == "-p") return {};
  o.infile = args[i];
  o.outfile = args[i + 1];
  return o;
}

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
  static const CommandSkeleton kQx4pack{
      "qx4pack " QX4_VERSION " -- Packs a file into a ZLIB stream container",
      false,
      "Syntax: qx4pack [-LEVEL] [-p N] infile outfile",
      {"Packs infile into the container outfile (an 8-byte size, then one zlib stream).",
       "  -LEVEL   the zlib compression level: -0 stores, -1 is fastest, -9 smallest; 6 without it",
       "  -p N     compress on N threads (1 to 64); without it, on every processor the process may use",
       "  infile   the file to pack; - is standard input",
       "  outfile  the container to create, after an older file of that name is deleted;",
       "           NUL is the null device, - is standard output"},
      [](const std::vector<std::string>& a) { return ParseArguments(a).has_value(); },
      [](const std::vector<std::string>& a, const Separators& separators) {
        Pack(*ParseArguments(a), separators);
      }};
  return RunSkeleton(kQx4pack, args);
}

}  // namespace pack
