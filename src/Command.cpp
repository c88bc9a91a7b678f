#include "Command.h"

#include <zlib.h>

#include <new>
#include <utility>

#include "Console.h"
#include "os/os.h"

void PrintBanner(std::string_view title) {
  PrintLine(title);
  PrintLine("Written by the qx4 developers");
  PrintLine(std::string("Uses zlib ") + zlibVersion() + " by Jean-loup Gailly and Mark Adler");
  PrintLine("");
}

void CheckInputAndOutput(const std::string& infile, const std::string& outfile) {
  if (!os::FileExists(infile)) throw Error("File not found: " + infile);
  if (os::SameFile(infile, outfile)) throw Error("Input and output are the same file: " + outfile);
}

void DeleteOlderOutput(const std::string& outfile) {
  if (!DeleteOlderFile(outfile)) throw Error("Cannot delete file: " + outfile);
}

std::unique_ptr<TLargeCachedFile> NewCachedFile(std::uint32_t cacheSize) {
  try {
    return std::make_unique<TLargeCachedFile>(cacheSize);
  } catch (const std::bad_alloc&) {
    throw Error("Out of memory");
  }
}

void Free(std::unique_ptr<TLargeCachedFile>& object) {
  std::unique_ptr<TLargeCachedFile> owned = std::move(object);
  owned->Close();
}

double DaysSince(double startSeconds) { return (os::MonotonicSeconds() - startSeconds) / 86400; }
