#include "cli/Copy.h"

#include <algorithm>
#include <limits>

namespace {

// Deflate's best ratio is about 1032:1 (a 258-byte match in a single bit and a bit); a header that
// promises more than that of the container is no size its data can have.
constexpr std::int64_t kBestRatio = 1032;

}  // namespace

std::int64_t CopyInChunks(TLargeCachedFile& input, TLargeCachedFile& output, std::int64_t count,
                          const AfterChunk& afterChunk) {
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

std::int64_t CopyGuessing(TLargeCachedFile& input, TLargeCachedFile& output, std::int64_t limit,
                          const AfterChunk& afterPiece) {
  input.Size = limit;
  // The bytes move in pieces, with the results of moving them one at a time: a piece is what the input
  // cache holds and the output cache has room for, so every refill and every block written comes at
  // the same byte as in a one-byte loop. An empty cache, or a full one, moves one byte. Each piece is read
  // straight into the output's cache: once the input is open, the run takes no memory of its own.
  std::int64_t bytesCopied = 0;
  while (input.Position < input.Size) {
    const std::uint32_t room = output.CacheSize - output.CachePos;
    const std::uint32_t piece = std::max<std::uint32_t>(std::min(input.Cached(), room), 1);
    // Where the output's cache is full, its byte is read before the cache is passed on, as one byte
    // read and then written would be.
    std::uint8_t byte = 0;
    std::uint8_t* to = room > 0 ? output.BeginWrite(piece) : &byte;
    try {
      input.ReadBuffer(to, piece);
    } catch (const EndOfDataError&) {
      break;  // the end of the compressed data: every byte before it has been copied
    }
    if (room > 0)
      output.EndWrite(piece);
    else
      output.WriteBuffer(&byte, 1);
    bytesCopied += piece;
    if (afterPiece) afterPiece(bytesCopied);
  }
  return bytesCopied;
}

std::int64_t CopyToEnd(TLargeCachedFile& input, std::uint8_t* space, std::uint32_t largest,
                       const std::function<void(const std::uint8_t* bytes, std::uint32_t count)>& write,
                       const AfterChunk& afterChunk) {
  input.Size = std::numeric_limits<std::int64_t>::max();
  largest = std::min(largest, input.CacheSize);
  std::int64_t copied = 0;
  while (const std::uint32_t chunk = input.ReadUpTo(space, largest)) {
    write(space, chunk);
    copied += chunk;
    if (afterChunk) afterChunk(copied);
  }
  return copied;
}

void ShowCopyProgress(Progress& progress, const TLargeCachedFile& input, std::int64_t expected,
                      std::int64_t copied) {
  const bool stream = input.LargeFile->Stream;
  if (input.Mode != ModeReadZip) {
    progress.Update(copied, expected, copied, expected);  // a pipe reports no size: no share
    return;
  }
  const bool possible =
      expected >= 0 && expected != kIncompleteMarker && (stream || expected / kBestRatio <= input.DiskSize);
  if (possible)
    progress.Update(copied, expected, copied, expected);
  else
    progress.Update(input.CompressedRead(), stream ? 0 : input.DiskSize, copied);
}
