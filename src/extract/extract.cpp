#include "extract/extract.h"

#include <algorithm>
#include <optional>

#include "Memory.h"
#include "cli/Command.h"
#include "cli/Console.h"
#include "cli/Copy.h"
#include "cli/Progress.h"
#include "extract/report.h"
#include "os/os.h"

namespace extract {
namespace {

// Opens the container and reads its header and the zlib header behind it: a file too short to hold
// one, a header with a negative count, or no zlib stream behind it (a file named in the wrong order, say)
// is no container, and the run ends before anything is deleted.
void OpenContainer(TLargeCachedFile& input, const std::string& infile) {
  input.OpenRead(infile, 0);
  if (input.GetDiskSize() < 8) throw Error("Not a container, shorter than its 8-byte header: " + infile);
  if (input.Size < 0) throw Error("Not a container, its header holds a negative size: " + infile);
  if (!input.StreamHeaderAccepted()) throw Error("Not a container, no zlib stream follows its header: " + infile);
}

void Extract(const std::string& infile, const std::string& outfile, Separators separators,
             std::int64_t guessLimit) {
  WithInputAndOutput(
      infile, outfile, [&](TLargeCachedFile& input) { OpenContainer(input, infile); }, NewCachedFile,
      [&](TLargeCachedFile& input, TLargeCachedFile& output) {
        const std::int64_t headerSize = input.Size;
        output.CreateNew(outfile);
        const double startSeconds = os::MonotonicSeconds();
        std::int64_t bytesCopied = 0;
        // The progress line is cleared before each console line.
        std::optional<Progress> progress;
        // The share of the container read: where the header's count says nothing, and while the rest of a
        // stream longer than the header's count is checked. A pipe has no known end.
        const auto showContainerRead = [&] { ShowCopyProgress(*progress, input, -1, bytesCopied); };
        if (headerSize == kSizeUnknown) {
          PrintLine("Destination size unknown -- trying to guess...");
          progress.emplace("Extracting");
          bytesCopied = CopyGuessing(input, output, guessLimit, [&](std::int64_t copied) {
            bytesCopied = copied;
            showContainerRead();
          });
          progress.reset();
          PrintLine("Output size is " + std::to_string(bytesCopied) + " bytes.");
          // A run that stops at its limit is complete only if the stream ends right there.
          if (bytesCopied == guessLimit && !input.StreamEnded())
            throw Error("The data go on past the size-guessing limit of " + std::to_string(guessLimit) +
                        " bytes: " + infile);
        } else {
          // The ordinary copy: HeaderSize bytes in chunks of at most one cache.
          progress.emplace("Extracting");
          bytesCopied = CopyInChunks(input, output, headerSize, [&](std::int64_t copied) {
            ShowCopyProgress(*progress, input, headerSize, copied);
          });
        }
        // The data count as complete only once their stream has been read to its end (past the header's
        // count, if it goes on) and its Adler-32 has matched, and their last block is on disk.
        if (!progress) progress.emplace("Extracting");
        input.VerifyComplete(showContainerRead);
        progress.reset();
        output.Flush();
        PrintLine("Done.");
        const double elapsedDays = DaysSince(startSeconds);
        Report(elapsedDays, bytesCopied, input.GetDiskSize(), separators, PrintLine);
      });
}

}  // namespace

int Run(const std::vector<std::string>& args, std::int64_t guessLimit) {
  const CommandSkeleton qx4{
      "qx4 " QX4_VERSION " -- Extracts file using ZLIB stream decompression",
      true,
      "Syntax: qx4 infile outfile",
      {"Extracts the file that the container infile holds (an 8-byte size, then one zlib stream).",
       "  infile   the container; - is standard input",
       "  outfile  the file to create, after an older one of that name is deleted;",
       "           NUL is the null device, - is standard output"},
      [](const std::vector<std::string>& a) { return a.size() == 3; },
      [guessLimit](const std::vector<std::string>& a, const Separators& separators) {
        Extract(a[1], a[2], separators, guessLimit);
      }};
  return RunSkeleton(qx4, args);
}

}  // namespace extract
