// What the two commands share: the banner, the checks of infile and outfile, and freeing cached files
// in the order that reports the right error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Error.h"
#include "cli/Format.h"
#include "libLargeCachedFile.h"

inline constexpr std::uint32_t kCommandCacheSize = 7340032;  // 7 MiB: each cache, and the largest chunk

// What makes one command: its banner title, its syntax line, which argument lists it takes, and its
// guarded part, which raises Error on any failure.
struct CommandSkeleton {
  std::string_view title;
  std::string_view syntax;
  bool (*argumentsFit)(const std::vector<std::string>& args);
  std::function<void(const std::vector<std::string>& args, const Separators& separators)> run;
};

// A command's run: the locale's separators read once, the banner (title line, maker, attribution, an
// empty line), the syntax lines and status 2 for arguments that do not fit, else its guarded part,
// whose outfile is the last argument (when that leads to standard output, every console line goes to
// standard error instead),
// ended by "Fatal error: " + message and status 1 when it raises Error; 0 after a complete run. An
// error that cannot be reported on the console escapes to the caller.
int RunSkeleton(const CommandSkeleton& command, const std::vector<std::string>& args);

// The parts of WithInputAndOutput.
std::unique_ptr<TLargeCachedFile> NewCachedFile();
void CheckInputAndOutput(const std::string& infile, const std::string& outfile);
void DeleteOlderOutput(const std::string& outfile);

// Frees a file object: closed first, so that a failing last write is raised.
template <class File>
void Free(std::unique_ptr<File>& object) {
  std::unique_ptr<File> owned = std::move(object);
  owned->Close();
}

// Runs `body`, then frees `object` whatever happened; when freeing fails after an error, the later
// error goes on.
template <class File, class Body>
void FreeingAfter(std::unique_ptr<File>& object, Body body) {
  try {
    body();
  } catch (const Error&) {
    Free(object);
    throw;
  }
  Free(object);
}

// The guarded part of a command, from the checks of its two names to the freeing of its two files:
// - "File not found: " + infile unless it exists and is no directory ("File name too long: " + the name,
//   for either name, where the system refuses it for its length);
// - "Input and output are the same file: " + outfile, since deleting it would destroy the input, and
//   "Cannot tell whether input and output are the same file: " + outfile where the system cannot say;
// - the input's cached file is created, then an older outfile is deleted (not "NUL", not a device)
//   or "Cannot delete file: " + outfile, then the output's object is made by `newOutput` (a cached file,
//   or the packer's parallel writer);
// - `body` opens and uses both;
// - the output is freed before the input, each closed first so that a failing last write is raised,
//   whatever happened before; when freeing fails after an error, the later error goes on.
template <class Output = TLargeCachedFile>
void WithInputAndOutput(const std::string& infile, const std::string& outfile,
                        const std::type_identity_t<std::function<std::unique_ptr<Output>()>>& newOutput,
                        const std::type_identity_t<std::function<void(TLargeCachedFile&, Output&)>>& body) {
  CheckInputAndOutput(infile, outfile);
  std::unique_ptr<TLargeCachedFile> input = NewCachedFile();
  FreeingAfter(input, [&] {
    DeleteOlderOutput(outfile);
    std::unique_ptr<Output> output = newOutput();
    FreeingAfter(output, [&] { body(*input, *output); });
  });
}

// "Input and output are the same file: " + outfile when creating outfile would open the open input
// (through /dev/fd/N, say).
void RefuseOutputThatIsTheInput(const TLargeCachedFile& input, const std::string& outfile);

// Copies `count` bytes from `input` to `output` in chunks of at most one cache, each read straight into
// the output's cache, calling `afterChunk` with the bytes copied so far after each. Returns the bytes
// copied. When the data end before `count`, every byte they held is written, then the end-of-data error
// goes on.
std::int64_t CopyInChunks(TLargeCachedFile& input, TLargeCachedFile& output, std::int64_t count,
                          const std::function<void(std::int64_t copied)>& afterChunk = {});

// Copies `input` to its end (plain reading, whatever size it reported) into `write`, in chunks of at
// most `largest` bytes (and one cache), calling `afterChunk` with the bytes copied so far after each.
// Returns the bytes copied.
std::int64_t CopyToEnd(TLargeCachedFile& input, std::uint32_t largest,
                       const std::function<void(const std::uint8_t* bytes, std::uint32_t count)>& write,
                       const std::function<void(std::int64_t copied)>& afterChunk = {});

// main() of a command: runs it, and writes an error that could not be reported on the console to
// standard error, with exit status 1.
int RunCommand(const char* name, int argc, char** argv, int (*run)(const std::vector<std::string>& args));

// Elapsed time since `startSeconds` of os::MonotonicSeconds(), as a count of days.
double DaysSince(double startSeconds);
