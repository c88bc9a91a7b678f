#include "extract/extract.h"

#include <algorithm>

#include "Memory.h"
#include "cli/Command.h"
#include "cli/Console.h"
#include "cli/Progress.h"
#include "extract/report.h"
#include "os/os.h"

namespace extract {
namespace {

// Deflate's best ratio is about 1032:1 (a 258-byte match in a single bit and a bit); a header that
// promises more than that of the container is no size its data can have.
constexpr std::int64_t kBestRatio = 1032;

// The share of the copy the progress line shows: of the header's count where the data can hold it, else
// of the container read (a pipe's end is unknown), as in a size-guessing run.
void ShowProgress(Progress& progress, const TLargeCachedFile& input, std::int64_t headerSize,
                  std::int64_t copied) {
  const bool stream = input.LargeFile->Stream;
  const bool possible =
      headerSize != kIncompleteMarker && (stream || headerSize / kBestRatio <= input.DiskSize);
  if (possible)
    progress.Update(copied, headerSize, copied, headerSize);
  else
    progress.Update(input.ZipPos, stream ? 0 : input.DiskSize, copied);
}

void Extract(const std::string& infile, const std::string& outfile, Separators separators,
             std::int64_t guessLimit) {
  WithInputAndOutput(infile, outfile, NewCachedFile, [&](TLargeCachedFile& input, TLargeCachedFile& output) {
    input.OpenRead(infile, 0);
    const std::int64_t headerSize = input.Size;
    RefuseOutputThatIsTheInput(input, outfile);
    output.CreateNew(outfile);
    const double startSeconds = os::MonotonicSeconds();
    std::int64_t bytesCopied = 0;
    if (headerSize == kSizeUnknown) {
      PrintLine("Destination size unknown -- trying to guess...");
      bytesCopied = [&] {
        Progress progress("Extracting");
        // The share is of the container read; a pipe has no known end.
        return CopyGuessing(input, output, guessLimit, [&](std::int64_t copied) {
          progress.Update(input.ZipPos, input.LargeFile->Stream ? 0 : input.DiskSize, copied);
        });
      }();
      PrintLine("Output size is " + std::to_string(bytesCopied) + " bytes.");
      // A run that stops at its limit is complete only if the stream ends right there.
      if (bytesCopied == guessLimit && !input.StreamEnded())
        throw Error("The data go on past the size-guessing limit of " + std::to_string(guessLimit) +
                    " bytes: " + infile);
    } else {
      // The ordinary copy: HeaderSize bytes in chunks of at most one cache.
      Progress progress("Extracting");
      bytesCopied = CopyInChunks(input, output, headerSize, [&](std::int64_t copied) {
        ShowProgress(progress, input, headerSize, copied);
      });
    }
    // Every byte is written; the data count as complete only if their stream was.
    input.VerifyComplete();
    PrintLine("Done.");
    const double elapsedDays = DaysSince(startSeconds);
    Report(elapsedDays, bytesCopied, input.GetDiskSize(), separators, PrintLine);
  });
}

}  // namespace

std::int64_t CopyGuessing(TLargeCachedFile& input, TLargeCachedFile& output, std::int64_t limit,
                          const std::function<void(std::int64_t copied)>& afterPiece) {
  input.Size = limit;
  // The bytes move in pieces, with the results of moving them one at a time: a piece is what the input
  // cache holds and the output cache has room for, so every refill and every block written comes at
  // the same byte as in a one-byte loop. An empty cache, or a full one, moves one byte.
  Block block = NewBlock(std::min(input.CacheSize, output.CacheSize));
  std::int64_t bytesCopied = 0;
  while (input.Position < input.Size) {
    const std::uint32_t room = output.CacheSize - output.CachePos;
    const std::uint32_t piece = std::max<std::uint32_t>(std::min(input.Cached(), room), 1);
    try {
      input.ReadBuffer(block.get(), piece);
    } catch (const EndOfDataError&) {
      break;  // the end of the compressed data: every byte before it has been copied
    }
    output.WriteBuffer(block.get(), piece);
    bytesCopied += piece;
    if (afterPiece) afterPiece(bytesCopied);
  }
  return bytesCopied;
}

int Run(const std::vector<std::string>& args, std::int64_t guessLimit) {
  const CommandSkeleton qx4{"qx4 " QX4_VERSION " -- Extracts file using ZLIB stream decompression",
                            "Syntax: qx4 infile outfile",
                            [](const std::vector<std::string>& a) { return a.size() == 3; },
                            [guessLimit](const std::vector<std::string>& a, const Separators& separators) {
                              Extract(a[1], a[2], separators, guessLimit);
                            }};
  return RunSkeleton(qx4, args);
}

}  // namespace extract
