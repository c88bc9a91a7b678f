// TParallelZipReader: the twin of TParallelZipWriter. It reads a container's zlib stream ahead, in
// order, and cuts it into regions at places where the stream may stand alone: the byte behind an empty
// stored block (00 00 ff ff at a byte boundary, which sync and full flushes leave), from which a short
// trial inflates with nothing before it. Worker threads inflate the regions with an empty window. A
// region's output is the stream's own only where its start is proven: the region before it, inflated
// from a proven start, ends exactly there at the end of a block (the stream's start is proven). The
// compressed reader (TZipReader) hands the regions over in that order, and reads in order itself, with
// the window, whatever no region can give: so every result stays that of inflating the stream whole.
//
// Memory is bounded: 2 regions per worker and one more are in flight, each of at most 5/4 of the target
// in compressed data and 9/4 of it in output. A stream without such places is given up on after one
// region's worth of compressed data, having cost a few trials; one whose regions keep failing although
// their trials pass, after four in a row. The object is used from one thread; its
// workers are its own, and stop when it is destroyed.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Memory.h"
#include "libLargeFile.h"

class TParallelZipReader {
 public:
  // The output each region aims at: big enough that a worker's start costs little, small enough that
  // every worker has regions to work on and memory stays small.
  static constexpr std::uint32_t kDefaultTarget = 2 << 20;

  struct TRegion {
    std::int64_t Begin = 0, End = 0;  // its compressed data, counted from the container's start
    // Inflated alone, it ended exactly at End at the end of a block, or where the stream ended.
    bool Ready = false;
    bool Final = false;  // the stream ended in it, Trailer behind its last block
    std::uint32_t Trailer = 0;
    const std::uint8_t* Output = nullptr;
    std::uint32_t OutputSize = 0;
    std::uint32_t Adler = 1;  // of Output alone
  };

  // Reads `file` (one that can be read again: no pipe) from `dataStart`, the first byte of the deflate
  // data, to `end`, both counted from `start`, the container's start in the file, on `threads` workers
  // (2 or more), inflating with the build's faster engine where `fast`, else with zlib. Starts the
  // workers; a thread that cannot start is the OS error.
  TParallelZipReader(TLargeFile& file, std::int64_t start, std::int64_t dataStart, std::int64_t end,
                     std::uint32_t threads, bool fast, std::uint32_t target = kDefaultTarget);
  ~TParallelZipReader();
  TParallelZipReader(const TParallelZipReader&) = delete;
  TParallelZipReader& operator=(const TParallelZipReader&) = delete;

  // The next region, once its worker is done with it; null where none follows (the data have ended, or
  // no place to cut was found within reach).
  const TRegion* Current();
  // Done with the current region: its memory goes to another.
  void Advance();

 private:
  struct TSlot {
    Block In, Out;
    std::uint32_t Fill = 0;   // compressed bytes in In, from the region's Begin
    std::uint32_t Taken = 0;  // of them, those the worker took before it stopped
    TRegion Region;
    bool Queued = false, Done = false;
  };

  TSlot& SlotOf(std::uint64_t sequence) { return Slots[sequence % Slots.size()]; }
  void Pump();
  void Prepare(TSlot& slot);
  bool TryClose(TSlot& open);
  double Ratio() const;
  bool Trial(const std::uint8_t* in, std::uint32_t size);
  void Close(TSlot& open, std::int64_t at);
  void Work();
  void Inflate(TSlot& slot);
  void Stop() noexcept;

  TLargeFile& File;
  const std::int64_t Start, End;
  const bool Fast;
  const std::uint32_t Target, InCapacity, ReadStep, TrialInput, OutCapacity;
  std::vector<TSlot> Slots;
  std::uint64_t Forming = 0;       // the region being read
  std::uint64_t Consuming = 0;     // the current region
  std::int64_t ReadAt;             // the next compressed byte to read
  std::int64_t ScanFrom;           // where the search for a place to cut goes on
  bool Formed = false;             // every region there will be has been made
  std::uint32_t Failures = 0;      // regions in a row that could not be inflated alone
  std::array<double, 8> Ratios{};  // output to compressed data of the last regions inflated
  std::size_t RatiosSeen = 0;
  Block Scratch;  // the trials' output

  std::vector<std::jthread> Workers;
  std::mutex Lock;
  std::condition_variable JobReady, Finished;
  std::deque<TSlot*> Jobs;
  bool Stopping = false;
};
