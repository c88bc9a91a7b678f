/*
 * Guards a command's file work and moves its data. WithInputAndOutput checks the two names,
 * deletes an older outfile and hands two cached files to the caller's body, for which CopyInChunks
 * moves a known count and CopyToEnd an unknown one. Nested FreeingAfter calls close the output
 * before the input. RunCommand turns an exception that reaches it into a line on standard error
 * and status 1.
 */
#include "Command.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include "Console.h"
#include "Memory.h"
#include "os/os.h"

void PrintBanner(std::string_view title) {
  PrintLine(title);
  PrintLine("Written by the qx4 developers");
  const std::string fast = FastInflate::Name();
  PrintLine(std::string("Uses zlib ") + zlibVersion() + " by Jean-loup Gailly and Mark Adler" +
            (fast.empty() ? "" : ", and " + fast + " by Intel to inflate"));
  PrintLine("");
}

namespace {

std::unique_ptr<TLargeCachedFile> NewCachedFile() {
  try {
    return std::make_unique<TLargeCachedFile>(kCommandCacheSize);
  } catch (const std::bad_alloc&) {
    // As an Error, a failed allocation of the output reaches FreeingAfter's handler, which closes
    // the input.
    throw Error("Out of memory");
  }
}

void Free(std::unique_ptr<TLargeCachedFile>& object) {
  // Ownership moves to a local first, so the object is destroyed even when Close raises, and the
  // caller's pointer is left null.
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
  // Outside the try: a Close that raises here must not lead to a second Free on the emptied
  // pointer.
  Free(object);
}

}  // namespace

void WithInputAndOutput(const std::string& infile, const std::string& outfile,
                        const std::function<void(TLargeCachedFile& input, TLargeCachedFile& output)>& body) {
  if (!os::FileExists(infile)) throw Error("File not found: " + infile);
  // Must come before the deletion below, which would otherwise remove the input itself.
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
  const std::uint32_t largest = std::min(input.CacheSize, output.CacheSize);
  Block block = NewBlock(largest);
  std::int64_t copied = 0;
  while (copied < count) {
    // With 7340032-byte caches, a count of 10000000 moves as 7340032 and then 2659968 bytes.
    const auto chunk = static_cast<std::uint32_t>(std::min<std::int64_t>(count - copied, largest));
    input.ReadBuffer(block.get(), chunk);
    output.WriteBuffer(block.get(), chunk);
    copied += chunk;
    if (afterChunk) afterChunk(copied);
  }
  return copied;
}

std::int64_t CopyToEnd(TLargeCachedFile& input, TLargeCachedFile& output,
                       const std::function<void(std::int64_t copied)>& afterChunk) {
  // Lifts the size limit, so that only a ReadUpTo that returns 0 ends the loop.
  input.Size = std::numeric_limits<std::int64_t>::max();
  const std::uint32_t largest = std::min(input.CacheSize, output.CacheSize);
  Block block = NewBlock(largest);
  std::int64_t copied = 0;
  while (const std::uint32_t chunk = input.ReadUpTo(block.get(), largest)) {
    output.WriteBuffer(block.get(), chunk);
    copied += chunk;
    if (afterChunk) afterChunk(copied);
  }
  return copied;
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
