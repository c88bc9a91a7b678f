#include "cli/Command.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include "Memory.h"
#include "cli/Console.h"
#include "os/os.h"

namespace {

void PrintBanner(std::string_view title) {
  PrintLine(title);
  PrintLine("Written by the qx4 developers");
  const std::string fast = FastInflate::Name();
  PrintLine(std::string("Uses zlib ") + zlibVersion() + " by Jean-loup Gailly and Mark Adler" +
            (fast.empty() ? "" : ", and " + fast + " by Intel to inflate"));
  PrintLine("");
}

}  // namespace

std::unique_ptr<TLargeCachedFile> NewCachedFile() {
  return OrOutOfMemory([] { return std::make_unique<TLargeCachedFile>(kCommandCacheSize); });
}

void CheckInputAndOutput(const std::string& infile, const std::string& outfile) {
  // A name that the system refuses for its length is named so, before anything is deleted.
  if (!os::FileExists(infile))
    throw Error((os::NameTooLong(infile) ? "File name too long: " : "File not found: ") + infile);
  if (os::NameTooLong(outfile)) throw Error("File name too long: " + outfile);
  switch (os::SameFile(infile, outfile)) {
    case os::Sameness::Same:
      throw Error("Input and output are the same file: " + outfile);
    case os::Sameness::Unknown:
      // Deleting or writing the output could destroy the input: nothing is done.
      throw Error("Cannot tell whether input and output are the same file: " + outfile);
    case os::Sameness::Different:
      break;
  }
}

void DeleteOlderOutput(const std::string& outfile) {
  if (!DeleteOlderFile(outfile)) throw Error("Cannot delete file: " + outfile);
}

std::int64_t CopyInChunks(TLargeCachedFile& input, TLargeCachedFile& output, std::int64_t count,
                          const std::function<void(std::int64_t copied)>& afterChunk) {
  // Each chunk is read straight into the output's cache: no transfer block, no copy of its own.
  const std::uint32_t largest = std::min(input.CacheSize, output.CacheSize);
  std::int64_t copied = 0;
  while (copied < count) {
    const auto chunk = static_cast<std::uint32_t>(std::min<std::int64_t>(count - copied, largest));
    std::uint8_t* to = output.BeginWrite(chunk);
    try {
      input.ReadBuffer(to, chunk);
    } catch (const EndOfDataError&) {
      // The data end inside this chunk: what the file still held is written before the error goes on,
      // so that a cut file gives up every byte it has.
      output.EndWrite(input.ReadUpTo(to, chunk));
      throw;
    }
    output.EndWrite(chunk);
    copied += chunk;
    if (afterChunk) afterChunk(copied);
  }
  return copied;
}

void RefuseOutputThatIsTheInput(const TLargeCachedFile& input, const std::string& outfile) {
  // Names such as /dev/fd/3 can lead to the input itself once it is open, which no check of the names
  // before could see.
  if (os::LeadsToOpenFile(outfile, input.LargeFile->Handle))
    throw Error("Input and output are the same file: " + outfile);
}

std::int64_t CopyToEnd(TLargeCachedFile& input, std::uint32_t largest,
                       const std::function<void(const std::uint8_t* bytes, std::uint32_t count)>& write,
                       const std::function<void(std::int64_t copied)>& afterChunk) {
  input.Size = std::numeric_limits<std::int64_t>::max();
  largest = std::min(largest, input.CacheSize);
  Block block = NewBlock(largest);
  std::int64_t copied = 0;
  while (const std::uint32_t chunk = input.ReadUpTo(block.get(), largest)) {
    write(block.get(), chunk);
    copied += chunk;
    if (afterChunk) afterChunk(copied);
  }
  return copied;
}

int RunSkeleton(const CommandSkeleton& command, const std::vector<std::string>& args) {
  const os::Separators locale = os::LocaleSeparators();
  const Separators separators{locale.decimal, locale.time};
  const bool fit = command.argumentsFit(args);
  // Where the data go to standard output (outfile, the last argument), the console lines must not.
  if (fit && os::LeadsToStandardOutput(args.back())) os::MoveConsoleOffStandardOutput();
  PrintBanner(command.title);
  if (!fit) {
    PrintLine(command.syntax);
    PrintLine("");
    return 2;
  }
  try {
    command.run(args, separators);
  } catch (const Error& e) {
    PrintLine(std::string("Fatal error: ") + e.what());
    return 1;
  }
  return 0;
}

int RunCommand(const char* name, int argc, char** argv, int (*run)(const std::vector<std::string>& args)) {
  try {
    return run(os::StartProcess(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unknown error\n", name);
  }
  return 1;
}

double DaysSince(double startSeconds) {
  return (os::MonotonicSeconds() - startSeconds) / 86400;
}
