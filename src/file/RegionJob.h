// A region of one deflate stream, inflated on a worker: the compressed data the parallel reader read for
// it, inflated once where the region begins with nothing before it that it may refer to, or twice, with
// two made-up windows (twowindows), where it begins at a block a search found and its window is not known
// yet. The worker finds where the run ended and says so in the region's record; whether the region's
// output is the stream's own is the reader's to decide (TParallelZipReader::Usable).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "FastInflate.h"
#include "Memory.h"
#include "RegionLink.h"
#include "Threads.h"

// How inflating a region alone ended.
enum class TRegionEnd {
  AtNextRegion,  // every compressed bit of the region taken, ending exactly where the next one begins, at
                 // the end of a block
  StreamEnd,     // the stream's last block ended in the region, the trailer behind it whole
  Unusable       // anything else: a reach back before its start, a false place to cut, damage, a cut file
};

// What a region's output owes to the 32 KiB of the stream before it, its window.
enum class TRegionWindow {
  Own,      // nothing: it began with nothing before it, or its bytes that named the window were made exact
            // with the stream's own window
  Awaited,  // its first Unknown bytes may name window positions: exact once made so with the stream's window
  Assumed   // made exact on its worker with the window the region before left: the stream's own only where
            // that window is
};

struct TRegion {
  // Its compressed data, counted in bits from the container's start: BeginBit is where its first block
  // begins and EndBit where the block after its last one begins (or where the data end).
  std::int64_t BeginBit = 0, EndBit = 0;
  TRegionEnd Ends = TRegionEnd::Unusable;
  std::uint32_t Trailer = 0;  // StreamEnd: the Adler-32 the stream's trailer holds
  const std::uint8_t* Output = nullptr;
  std::uint32_t OutputSize = 0;
  std::uint32_t Adler = 1;  // of Output alone (but for the Unknown bytes while Awaited)
  TRegionWindow Window = TRegionWindow::Own;
  std::uint32_t Unknown = 0;  // Awaited: the bytes that may name window positions
  // What reading it on another thread cost more than in order: the compressed bytes inflated once more
  // (by the second run, and again where it started over with the true window).
  std::uint32_t InflatedAgain = 0;
};

// What the regions of one reader share: where the data end, and the sizes of a region's room.
struct TRegionShape {
  std::int64_t End = 0;              // the compressed data's end, counted from the container's start
  std::uint32_t OutCapacity = 0;     // a region's most output
  std::uint32_t SecondCapacity = 0;  // the second run's most output
  std::uint32_t SearchReach = 0;     // how far from a place a block is sought
  std::uint32_t Lookahead = 0;       // the bytes after that place a search sees
};

// A worker's engines: two runs, for a region inflated twice.
struct TRegionEngines {
  std::unique_ptr<TRegionRun> A, B;
};

// Where a region begins: the stream's first block, a place behind an empty stored block (both with nothing
// before them that they refer to), or the first block a search finds from a byte on.
enum class TRegionStart { Alone, Search };

class TRegionJob final : public TJob {
 public:
  // The second run's output is not at the same place within a page as the first run's, whose bytes are
  // compared with it and written back one by one (the processor takes loads and stores 4 KiB apart for
  // the same and waits on them).
  static constexpr std::size_t kSecondOffset = 2048 + 64;

  // Takes the job's memory (once; nothing where it has it): "Out of memory" where there is none, the job
  // then holding none.
  void Prepare(std::uint32_t inCapacity, std::uint32_t outCapacity, std::uint32_t secondCapacity);
  bool Prepared() const { return In != nullptr; }
  void Release() noexcept;

  // Set by the reader before the job is submitted (the worker sets EndSought and Region.EndBit once it
  // finds where the region ends; Link is shared with the region before):
  const TRegionShape* Shape = nullptr;
  std::vector<TRegionEngines>* Engines = nullptr;  // one pair for each worker
  Block In;                                        // compressed data from byte Base on
  std::uint32_t Fill = 0;                          // bytes in In
  std::int64_t Base = 0;                           // the container's byte that In begins with
  TRegionStart Begins = TRegionStart::Alone;
  // Where the region ends: Region.EndBit, or, where EndSought, the block the next region begins with,
  // sought from byte Region.EndBit / 8 on (its run then finds it, and sets EndBit).
  bool EndSought = false;
  TRegionLink Link;              // with the region before
  TRegionLink* After = nullptr;  // with the region after (none for the last)

  TRegion Region;           // Region.BeginBit and EndBit set by the reader; the rest once the job has run
  std::uint32_t Taken = 0;  // the compressed bytes its run took
  bool Faded = false;       // its bytes that name the window ended before the window came

  void Run(std::uint32_t worker) override;
  // The job raised: nothing of its region is used, and nothing counts as inflated.
  void Discard() noexcept;
  // Where the region's output waits for its window (Awaited) or was made with an assumed one (Assumed):
  // made exact with, or checked against, the stream's window (`window`: its last `windowSize` bytes, at
  // most 32 KiB). Unusable where a byte names a position before the stream's start, or the assumed window
  // is not the stream's. Nothing to do for a region whose output is its own.
  void MakeExact(const std::uint8_t* window, std::uint32_t windowSize);

 private:
  enum class TLate { NotNow, Taken, Failed };
  void RunRegion(std::uint32_t worker);
  void PassWindow() noexcept;
  TLate StartAgain(TRegionRun& run, const std::uint8_t* in, unsigned startBit, std::uint32_t out, bool wait,
                   TRegionRun::Status& status);
  void ResolveLate();
  bool InflateAlone(TRegionRun& run, const std::uint8_t* in, std::uint32_t inSize, unsigned startBit);
  bool InflateTwice(TRegionRun& a, TRegionRun& b, const std::uint8_t* in, std::uint32_t inSize,
                    unsigned startBit);
  bool InputToEnd(TRegionRun& a, TRegionRun* b);
  bool EndWithLastBlock(TRegionRun& a, TRegionRun* b);
  std::int64_t SearchFrom(const std::uint8_t* data, std::uint32_t size) const;
  void Ended(TRegionRun& run, TRegionRun::Status status);
  bool Last() const { return Region.EndBit >= 8 * Shape->End; }
  std::uint8_t* SecondOut() const { return Second.get() + kSecondOffset; }

  Block Out;     // the region's output: run A's, or run B's once started again with the true window
  Block Second;  // the second run's output (run B), for the bytes that may name the window
  Block Window;  // the window the region before left, with which it was made exact (Assumed)
  std::uint32_t InputGiven = 0;  // the compressed bytes given to the runs, from the region's first
};
