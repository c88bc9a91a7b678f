#include "extract/extract.h"

#include "Command.h"
#include "Console.h"
#include "extract/report.h"
#include "os/os.h"

namespace extract {
namespace {

void Extract(const std::string& infile, const std::string& outfile, os::Separators separators) {
  WithInputAndOutput(infile, outfile, [&](TLargeCachedFile& input, TLargeCachedFile& output) {
    input.OpenRead(infile, 0);
    const std::int64_t headerSize = input.Size;
    output.CreateNew(outfile);
    const double startSeconds = os::MonotonicSeconds();
    std::int64_t bytesCopied = 0;
    if (headerSize == kSizeUnknown) {
      PrintLine("Destination size unknown -- trying to guess...");
      bytesCopied = CopyGuessing(input, output);
      PrintLine("Output size is " + std::to_string(bytesCopied) + " bytes.");
    } else {
      bytesCopied = CopyOrdinary(input, output, headerSize);
    }
    // Every byte is written; the data count as complete only if their stream was.
    input.VerifyComplete();
    PrintLine("Done.");
    const double elapsedDays = DaysSince(startSeconds);
    Report(elapsedDays, bytesCopied, input.GetDiskSize(), separators, PrintLine);
  });
}

}  // namespace

std::int64_t CopyOrdinary(TLargeCachedFile& input, TLargeCachedFile& output, std::int64_t headerSize) {
  return CopyInChunks(input, output, headerSize);
}

std::int64_t CopyGuessing(TLargeCachedFile& input, TLargeCachedFile& output, std::int64_t limit) {
  input.Size = limit;
  std::int64_t bytesCopied = 0;
  std::uint8_t byte = 0;
  while (input.Position < input.Size) {
    try {
      input.ReadBuffer(&byte, 1);
    } catch (const EndOfDataError&) {
      break;  // the end of the compressed data: every byte before it has been copied
    }
    output.WriteBuffer(&byte, 1);
    ++bytesCopied;
  }
  return bytesCopied;
}

int Run(const std::vector<std::string>& args) {
  const os::Separators separators = os::LocaleSeparators();
  PrintBanner("qx4 1.0 -- Extracts file using ZLIB stream decompression");
  if (args.size() != 3) {
    PrintLine("Syntax: qx4 infile outfile");
    PrintLine("");
    return 2;
  }
  try {
    Extract(args[1], args[2], separators);
  } catch (const Error& e) {
    PrintLine(std::string("Fatal error: ") + e.what());
    return 1;
  }
  return 0;
}

}  // namespace extract
