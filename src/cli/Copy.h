// The copy loops of both commands, and what their progress line shows.
#pragma once

#include <cstdint>
#include <functional>

#include "cli/Progress.h"
#include "libLargeCachedFile.h"

// No size-guessing run copies more.
inline constexpr std::int64_t kGuessLimit = std::int64_t{1} << 40;

using AfterChunk = std::function<void(std::int64_t copied)>;

// The ordinary copy: `count` bytes from `input` to `output` in chunks of at most one cache, each read
// straight into the output's cache, calling `afterChunk` with the bytes copied so far after each.
// Returns the bytes copied. When the data end before `count`, every byte they held is written, then the
// end-of-data error goes on.
std::int64_t CopyInChunks(TLargeCachedFile& input, TLargeCachedFile& output, std::int64_t count,
                          const AfterChunk& afterChunk = {});

// The size-guessing run: one byte at a time until the compressed data end or `limit` bytes have been
// copied, with the results of a one-byte loop, in pieces (see Copy.cpp). Any other failure is raised.
// Returns the bytes copied.
std::int64_t CopyGuessing(TLargeCachedFile& input, TLargeCachedFile& output, std::int64_t limit = kGuessLimit,
                          const AfterChunk& afterPiece = {});

// Copies `input` to its end (plain reading, whatever size it reported) into `write`, in chunks of at
// most `largest` bytes (and one cache) moved through `space` (`largest` bytes, taken by the caller before
// the input was opened), calling `afterChunk` with the bytes copied so far after each. Returns the bytes
// copied.
std::int64_t CopyToEnd(TLargeCachedFile& input, std::uint8_t* space, std::uint32_t largest,
                       const std::function<void(const std::uint8_t* bytes, std::uint32_t count)>& write,
                       const AfterChunk& afterChunk = {});

// The progress line of a copy from `input` that has copied `copied` bytes of the `expected` ones (a
// container's header count, a plain file's size; -1 for none): the share of `expected` where the data
// can have that size, else the share of the container read (none for a pipe, whose end is unknown).
void ShowCopyProgress(Progress& progress, const TLargeCachedFile& input, std::int64_t expected,
                      std::int64_t copied);
