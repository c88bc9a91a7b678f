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

std::unique_ptr<TLargeCachedFile> NewCachedFile() {
  return OrOutOfMemory([] { return std::make_unique<TLargeCachedFile>(kCommandCacheSize); });
}

void Free(std::unique_ptr<TLargeCachedFile>& object) {
  std::unique_ptr<TLargeCachedFile> owned = std::move(object);
  owned->Close();
}

// Runs `body`, then frees `object` whatever happened.
template <class Body>
void FreeingAfter(std::unique_ptr<TLargeCachedFile>& object, Body body) {
  try {
    body();
  } catch (const Error&) {
    Free(object);
    throw;
  }
  Free(object);
}

// Moves chunks of at most one cache through one transfer block, each as long as `read` makes it (0
// ends the copy), calling `afterChunk` with the bytes copied so far after each.
template <class Read>
std::int64_t CopyChunks(TLargeCachedFile& input, TLargeCachedFile& output,
                        const std::function<void(std::int64_t copied)>& afterChunk, Read read) {
  const std::uint32_t largest = std::min(input.CacheSize, output.CacheSize);
  Block block = NewBlock(largest);
  std::int64_t copied = 0;
  while (const std::uint32_t chunk = read(block.get(), largest, copied)) {
    output.WriteBuffer(block.get(), chunk);
    copied += chunk;
    if (afterChunk) afterChunk(copied);
  }
  return copied;
}

}  // namespace

void WithInputAndOutput(const std::string& infile, const std::string& outfile,
                        const std::function<void(TLargeCachedFile& input, TLargeCachedFile& output)>& body) {
  if (!os::FileExists(infile)) throw Error("File not found: " + infile);
  if (os::SameFile(infile, outfile)) throw Error("Input and output are the same file: " + outfile);
  std::unique_ptr<TLargeCachedFile> input = NewCachedFile();
  FreeingAfter(input, [&] {
    if (!DeleteOlderFile(outfile)) throw Error("Cannot delete file: " + outfile);
    std::unique_ptr<TLargeCachedFile> output = NewCachedFile();
    FreeingAfter(output, [&] { body(*input, *output); });
  });
}

std::int64_t CopyInChunks(TLargeCachedFile& input, TLargeCachedFile& output, std::int64_t count,
                          const std::function<void(std::int64_t copied)>& afterChunk) {
  return CopyChunks(
      input, output, afterChunk, [&](std::uint8_t* block, std::uint32_t largest, std::int64_t copied) {
        const auto chunk = static_cast<std::uint32_t>(std::clamp<std::int64_t>(count - copied, 0, largest));
        return chunk > 0 ? input.ReadBuffer(block, chunk) : 0;
      });
}

std::int64_t CopyToEnd(TLargeCachedFile& input, TLargeCachedFile& output,
                       const std::function<void(std::int64_t copied)>& afterChunk) {
  input.Size = std::numeric_limits<std::int64_t>::max();
  return CopyChunks(input, output, afterChunk, [&](std::uint8_t* block, std::uint32_t largest, std::int64_t) {
    return input.ReadUpTo(block, largest);
  });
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
