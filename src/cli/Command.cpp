#include "cli/Command.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

#include "FastInflate.h"
#include "Memory.h"
#include "cli/Console.h"
#include "os/os.h"

namespace {

void PrintBanner(std::string_view title, bool inflates) {
  PrintLine(title);
  PrintLine("Written by the qx4 developers");
  const std::string fast = inflates ? FastInflate::Name() : "";
  PrintLine(std::string("Uses zlib ") + zlibVersion() + " by Jean-loup Gailly and Mark Adler" +
            (fast.empty() ? "" : ", and " + fast + " by Intel to inflate"));
  PrintLine("");
}

}  // namespace

std::unique_ptr<TLargeCachedFile> NewCachedFile() {
  return std::make_unique<TLargeCachedFile>(kCommandCacheSize);
}

void CheckInputAndOutput(const std::string& infile, const std::string& outfile) {
  // A stream the process was started without: "-" would otherwise be whatever file took its place.
  if (os::IsStandardStreamName(infile) && os::StandardStreamClosed(false))
    throw Error("Standard input is closed: " + infile);
  if (os::IsStandardStreamName(outfile) && os::StandardStreamClosed(true))
    throw Error("Standard output is closed: " + outfile);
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

void RefuseOutputThatIsTheInput(const TLargeCachedFile& input, const std::string& outfile) {
  // Names such as /dev/fd/3 can lead to the input itself once it is open, which no check of the names
  // before could see.
  if (os::LeadsToOpenFile(outfile, input.LargeFile->Handle))
    throw Error("Input and output are the same file: " + outfile);
}

int RunSkeleton(const CommandSkeleton& command, const std::vector<std::string>& args) {
  const os::Separators locale = os::LocaleSeparators();
  const Separators separators{locale.decimal, locale.time};
  if (args.size() == 2 && args[1] == "--version") {
    PrintLine(command.title);
    return 0;
  }
  const bool help = args.size() == 2 && args[1] == "--help";
  const bool fit = !help && command.argumentsFit(args);
  // Where the data go to standard output (outfile, the last argument), the console lines must not.
  if (fit && os::LeadsToStandardOutput(args.back())) os::MoveConsoleOffStandardOutput();
  PrintBanner(command.title, command.inflates);
  if (!fit) {
    PrintLine(command.syntax);
    PrintLine("");
    if (!help) return 2;
    for (std::string_view line : command.help) PrintLine(line);
    return 0;
  }
  try {
    command.run(args, separators);
  } catch (const std::exception& e) {
    PrintLine(std::string("Fatal error: ") + FailureMessage(e));
    return 1;
  }
  return 0;
}

std::string FailureMessage(const std::exception& e) {
  if (dynamic_cast<const Error*>(&e) != nullptr) return e.what();
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return kOutOfMemory;
  if (const auto* system = dynamic_cast<const std::system_error*>(&e))
    return OsError(static_cast<std::uint32_t>(system->code().value()), system->code().message()).what();
  return e.what();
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
