// Whether an engine's runs of regions end where zlib ends them. The parallel reader takes a region's end
// from the run's AtBlockEnd, to the bit, and that bit is worked out from the engine's state, whose
// fields another version of the engine may keep otherwise: an engine is trusted with regions only after
// it has ended runs at zlib's bits on a small stream made for the purpose, in the reader's own steps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "FastInflate.h"

namespace regionends {

// A small raw deflate stream of many short blocks, dynamic, fixed and stored, made with zlib, whose
// blocks end at every bit of a byte, and where zlib sees each of them end.
struct TSample {
  struct TEnd {
    std::int64_t Bit;   // where the next block begins, counted from the stream's first bit
    std::uint32_t Out;  // the bytes given before it
    bool Found;         // the next block is of a kind the parallel reader finds: dynamic or stored
  };
  std::vector<std::uint8_t> Stream;
  std::vector<std::uint8_t> Data;  // what the stream inflates to
  std::vector<TEnd> Ends;          // every block's end but the last block's, in order
};

// Makes the sample; false where memory runs short (or zlib fails).
bool MakeSample(TSample& sample) noexcept;

// As many bytes as the parallel reader gives an engine past a region's input when it takes the block
// the input ended in as the region's last.
inline constexpr std::uint32_t kLookAhead = 16;

// Whether `run` (TRegionRun's calls) ends regions of `sample` where zlib ends them. A run goes from each
// block end to the next, in the parallel reader's steps: started at the end before (the output before it
// its window), given the input up to the byte that holds the end in two parts, then, where it stands
// within a block, that block is taken as its last, with kLookAhead bytes more. Where the next block is
// of a kind the reader finds, the run must stand at the end, to the bit; where it is not (a fixed block,
// which an engine may have begun), wherever the run stands at a block's end must be one of zlib's. And
// its bytes must be zlib's. False where memory for the check runs short.
template <class Run>
bool EndsAsZlib(const TSample& sample, Run& run) noexcept {
  std::vector<std::uint8_t> out;
  try {
    out.resize(sample.Data.size() + 1);  // never filled: the runs end before the last block
  } catch (const std::bad_alloc&) {
    return false;
  }
  const auto streamSize = static_cast<std::int64_t>(sample.Stream.size());
  for (std::size_t j = 0; j < sample.Ends.size(); ++j) {
    const std::int64_t from = j == 0 ? 0 : sample.Ends[j - 1].Bit;
    const std::uint32_t outFrom = j == 0 ? 0 : sample.Ends[j - 1].Out;
    const std::int64_t first = from / 8, inputEnd = (sample.Ends[j].Bit + 7) / 8;
    // The reader gives the input up to where the next region's start is sought, then up to its start.
    const auto later = static_cast<std::uint32_t>(std::min<std::int64_t>(j % 3, inputEnd - first - 1));
    const auto more = static_cast<std::uint32_t>(std::min<std::int64_t>(kLookAhead, streamSize - inputEnd));
    const std::uint32_t windowSize = std::min<std::uint32_t>(outFrom, 32768);
    run.Start(sample.Stream.data() + first, static_cast<std::uint32_t>(inputEnd - first) - later,
              static_cast<unsigned>(from % 8), sample.Data.data() + outFrom - windowSize, windowSize);
    const auto room = static_cast<std::uint32_t>(out.size()) - outFrom;
    std::uint32_t total = 0;
    bool inputWhole = later == 0, lastBlockSet = false;
    for (;;) {
      std::uint32_t given = 0;
      const TRegionRun::Status status = run.Inflate(out.data() + total, room - total, given);
      total += given;
      if (status == TRegionRun::Status::RoomFilled && total < room) continue;
      if (status != TRegionRun::Status::InputEnded) return false;
      if (!inputWhole) {
        run.MoreInput(later);
        inputWhole = true;
        continue;
      }
      std::int64_t bit = 0;
      if (!lastBlockSet && !run.AtBlockEnd(bit) && run.EndWithThisBlock(more)) {
        lastBlockSet = true;
        continue;
      }
      break;
    }
    std::int64_t bit = 0;
    if (!run.AtBlockEnd(bit)) {
      if (sample.Ends[j].Found) return false;
      continue;  // within a block: no region would end here
    }
    const std::int64_t end = 8 * first + bit;
    const auto atEnd = [&](const TSample::TEnd& e) { return e.Bit == end && e.Out == outFrom + total; };
    const bool exact =
        sample.Ends[j].Found
            ? atEnd(sample.Ends[j])
            : std::any_of(sample.Ends.begin() + static_cast<std::ptrdiff_t>(j), sample.Ends.end(), atEnd);
    if (!exact || std::memcmp(out.data(), sample.Data.data() + outFrom, total) != 0) return false;
  }
  return true;
}

}  // namespace regionends
