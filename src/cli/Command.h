// What the two commands share: the banner, the checks of infile and outfile, and freeing cached files
// in the order that reports the right error.
#pragma once

#include <cstdint>
#include <exception>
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

// What makes one command: its banner title, whether the build's faster inflate engine is named in the
// attribution (only a command that inflates uses it), its syntax line and the lines of its --help, which
// argument lists it takes, and its guarded part, which raises on any failure.
struct CommandSkeleton {
  std::string_view title;
  bool inflates;
  std::string_view syntax;
  std::vector<std::string_view> help;
  bool (*argumentsFit)(const std::vector<std::string>& args);
  std::function<void(const std::vector<std::string>& args, const Separators& separators)> run;
};

// A command's run: the locale's separators read once, the banner (title line, maker, attribution, an
// empty line), the syntax lines and status 2 for arguments that do not fit, else its guarded part,
// whose outfile is the last argument (when that leads to standard output, every console line goes to
// standard error instead), ended by "Fatal error: " + message and status 1 when it raises; 0 after a
// complete run. "--help" alone prints the banner, the syntax line and the help lines; "--version" alone
// the title line; both with status 0. An error that cannot be reported on the console escapes to the
// caller.
int RunSkeleton(const CommandSkeleton& command, const std::vector<std::string>& args);

// The message of any failure, as the "Fatal error: " line gives it: an Error's own; "Out of memory" for a
// failed allocation; the OS error for a system call the run-time library made (a thread that could not
// start, say); what any other standard exception says.
std::string FailureMessage(const std::exception& e);

// The parts of WithInputAndOutput.
std::unique_ptr<TLargeCachedFile> NewCachedFile();
void CheckInputAndOutput(const std::string& infile, const std::string& outfile);
void DeleteOlderOutput(const std::string& outfile);
// "Input and output are the same file: " + outfile when creating outfile would open the open input
// (through /dev/fd/N, say).
void RefuseOutputThatIsTheInput(const TLargeCachedFile& input, const std::string& outfile);

// Frees a file object: closed first, so that a failing last write is raised.
template <class File>
void Free(std::unique_ptr<File>& object) {
  std::unique_ptr<File> owned = std::move(object);
  owned->Close();
}

// Runs `body`, then frees `object` whatever happened; when freeing fails after a failure, the later
// failure goes on.
template <class File, class Body>
void FreeingAfter(std::unique_ptr<File>& object, Body body) {
  try {
    body();
  } catch (...) {
    Free(object);
    throw;
  }
  Free(object);
}

// The guarded part of a command, from the checks of its two names to the freeing of its two files.
// Nothing is deleted or created before the input is known to be readable:
// - "File not found: " + infile unless it exists and is no directory ("File name too long: " + the name,
//   for either name, where the system refuses it for its length); a closed standard stream named "-"
//   is refused too;
// - "Input and output are the same file: " + outfile, since deleting it would destroy the input, and
//   "Cannot tell whether input and output are the same file: " + outfile where the system cannot say;
// - the input's cached file is created, and the output's object is made by `newOutput` (a cached file, or
//   the packer's parallel writer);
// - `openInput` opens the input (and reads and checks a container's header); an output name that leads
//   to the open input is refused;
// - an older outfile is deleted (not "NUL", not a device) or "Cannot delete file: " + outfile;
// - `body` creates the output and uses both;
// - the output is freed before the input, each closed first so that a failing last write is raised,
//   whatever happened before; when freeing fails after a failure, the later failure goes on.
template <class Output = TLargeCachedFile>
void WithInputAndOutput(const std::string& infile, const std::string& outfile,
                        const std::function<void(TLargeCachedFile&)>& openInput,
                        const std::type_identity_t<std::function<std::unique_ptr<Output>()>>& newOutput,
                        const std::type_identity_t<std::function<void(TLargeCachedFile&, Output&)>>& body) {
  CheckInputAndOutput(infile, outfile);
  std::unique_ptr<TLargeCachedFile> input = NewCachedFile();
  FreeingAfter(input, [&] {
    // Both objects take their memory before the input is opened: the memory that reading takes besides
    // (other threads' regions) is what gives way where memory is short, never the run's own.
    std::unique_ptr<Output> output = newOutput();
    FreeingAfter(output, [&] {
      openInput(*input);
      RefuseOutputThatIsTheInput(*input, outfile);
      DeleteOlderOutput(outfile);
      body(*input, *output);
    });
  });
}

// main() of a command: runs it, and writes an error that could not be reported on the console to
// standard error, with exit status 1.
int RunCommand(const char* name, int argc, char** argv, int (*run)(const std::vector<std::string>& args));

// Elapsed time since `startSeconds` of os::MonotonicSeconds(), as a count of days.
double DaysSince(double startSeconds);
