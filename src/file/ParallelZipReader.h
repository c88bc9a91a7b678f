// TParallelZipReader: the twin of TParallelZipWriter. It reads a container's zlib stream ahead, in
// order, cuts it into regions, and has worker threads inflate them. A region begins where the stream
// may stand alone (behind an empty stored block that TCutFinder finds, inflated with an empty window),
// or, where the stream has no such places (zlib's compress makes none), at a block that a worker finds
// near a place the reader picked (blocks::FindBlockStart): such a region's 32 KiB window is not known
// yet, and it is inflated twice, with two made-up windows (twowindows), its bytes that name the window
// resolved once the region before it has been handed over. Whether a region's output is the stream's own
// is decided in one place, RegionUsable; the compressed reader (TZipReader) hands the usable ones over
// in order and reads in order itself whatever no region can give, so that every result stays that of
// inflating the stream whole.
//
// Memory is bounded: 2 regions per worker and one more are in flight, each slot holding SlotBytes. Any
// failure of a resource (memory, a thread, a read of the file) ends the making of regions: what follows
// is read in order, where a read error is met as on one thread. The object is used from one thread; its
// workers are its own and stop when it is destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "CutFinder.h"
#include "FastInflate.h"
#include "Memory.h"
#include "Threads.h"
#include "libLargeFile.h"

// How inflating a region alone ended.
enum class TRegionEnd {
  BlockEnd,   // every compressed bit of the region taken, ending exactly at its end at a block's end
  StreamEnd,  // the stream's last block ended in the region, the trailer behind it whole
  Unusable    // anything else: a reach back before its start, a false place to cut, damage, a cut file
};

struct TRegion {
  // Its compressed data, counted in bits from the container's start: BeginBit is where its first block
  // begins and EndBit where the block after its last one begins (or where the data end).
  std::int64_t BeginBit = 0, EndBit = 0;
  TRegionEnd Ends = TRegionEnd::Unusable;
  std::uint32_t Trailer = 0;  // StreamEnd: the Adler-32 the stream's trailer holds
  const std::uint8_t* Output = nullptr;
  std::uint32_t OutputSize = 0;
  std::uint32_t Adler = 1;  // of Output alone (not Unusable), once resolved
  // A region whose window was not known: its first Unknown bytes may name window positions, until
  // TParallelZipReader::Resolve.
  std::uint32_t Unknown = 0;
  // What reading it on another thread cost more than in order: the compressed bytes inflated once more
  // (by the second run, and again where it started over with the true window).
  std::uint32_t InflatedAgain = 0;
};

// Whether a region's output is the stream's own: its start is proven (`startProven`: it is the stream's
// first, or the one before it was handed over, or read in order to exactly its start at the end of a
// block), no byte of it still names a window position, and inflated alone it ended exactly at its end at
// the end of a block, or ended the stream with a trailer that matches the Adler-32 of all the output
// (`adlerBefore`: of everything before it).
bool RegionUsable(const TRegion* region, bool startProven, std::uint32_t adlerBefore);

// Whether regions whose window is not known (begun at a sought block) pay on `workers` workers (2 or
// more), from what those read so far cost, the older ones counting less and less: what their runs
// inflated once more, against what the workers can spare; and whether the bytes that name the window
// ended in some of them before the window came. Both depend on when each region's window came, so on
// how the threads ran, not only on the data. They pay until enough have been read to judge.
class TSoughtJudge {
 public:
  explicit TSoughtJudge(std::uint32_t workers);
  // One more such region read: the compressed bytes its run took, those inflated once more (by the
  // second run, and again where it started over with the true window), and whether its bytes that name
  // the window ended before the window came.
  void Read(std::uint32_t taken, std::uint32_t again, bool faded);
  bool Pays() const;

 private:
  const std::uint32_t Workers;
  double Inflated = 0, Again = 0;
  // Of the regions after those made before the first was read, the compressed data inflated, and those
  // of the ones whose bytes that name the window ended.
  double Weighed = 0, Faded = 0;
  std::uint32_t Regions = 0;
};

class TParallelZipReader {
 public:
  // Reads `file` (one that can be read again: no pipe) from `dataStart`, the first byte of the deflate
  // data, to `end`, both counted from `start`, the container's start in the file. Compressed data are
  // judged in blocks of `grid` bytes from the container's byte 8, as one thread reads them: a region is
  // handed out only where the file holds every block it touches. `threads` workers (2 or more) inflate
  // regions of about `target` bytes of output with the build's faster engine where `fastEngine`, else
  // with zlib. A thread that cannot start is the OS error, memory that cannot be had "Out of memory".
  TParallelZipReader(TLargeFile& file, std::int64_t start, std::int64_t dataStart, std::int64_t end,
                     std::uint32_t grid, std::uint32_t threads, bool fastEngine, std::uint32_t target);
  ~TParallelZipReader();
  TParallelZipReader(const TParallelZipReader&) = delete;
  TParallelZipReader& operator=(const TParallelZipReader&) = delete;

  // The memory one slot takes for regions of `target` bytes of output; 2 * threads + 1 slots at most.
  static std::size_t SlotBytes(std::uint32_t target);

  // The next region, once its worker is done with it; null where none follows (the data have ended, no
  // place to cut was found within reach, or a resource failed).
  const TRegion* Current();
  // The current region's bytes that name window positions, made exact with the window the stream had
  // before it (`window`: its last `windowSize` bytes, at most 32 KiB): Unusable where one names a
  // position before the stream's start. Nothing to do for a region whose window was known.
  void Resolve(const std::uint8_t* window, std::uint32_t windowSize);
  // (A region that its worker made exact with the window the region before left is used only where that
  // window is the stream's.)
  // Done with the current region: its memory goes to another.
  void Advance();

 private:
  // Where a region begins: the stream's first block, a place behind an empty stored block (both with
  // nothing before them that they refer to), or the first block a search finds from a byte on.
  enum class TStart { Alone, Search };

  struct TSlot final : TJob {
    void Run(std::uint32_t worker) override;
    void RunRegion(std::uint32_t worker);
    enum class TLate { NotNow, Taken, Failed };
    TLate StartAgain(TRegionRun& run, const std::uint8_t* in, unsigned startBit, std::uint32_t out, bool wait,
                     TRegionRun::Status& status);
    void ResolveLate();
    void PassWindow() noexcept;
    const std::uint8_t* WaitForWindow();
    bool InflateAlone(TRegionRun& run, const std::uint8_t* in, std::uint32_t inSize, unsigned startBit);
    bool InflateTwice(TRegionRun& a, TRegionRun& b, const std::uint8_t* in, std::uint32_t inSize,
                      unsigned startBit);
    bool InputToEnd(TRegionRun& a, TRegionRun* b);
    bool EndWithLastBlock(TRegionRun& a, TRegionRun* b);
    std::int64_t SearchFrom(const std::uint8_t* data, std::uint32_t size) const;
    void Ended(TRegionRun& run, TRegionRun::Status status);

    const TParallelZipReader* Reader = nullptr;
    TSlot* Next = nullptr;  // the slot of the region after this one
    // Where this region's search found its first block (its BeginBit), for the region before, whose end
    // it is: kNotYet until then, -1 where none was found.
    std::atomic<std::int64_t> FoundBegin{kNotYet};
    // The last 32 KiB of the region before, which its worker passes on once its run is over: where it
    // ended exactly where this one begins and those bytes are exact, else kNoWindow (null before).
    std::atomic<const std::uint8_t*> WindowBefore{nullptr};
    // A worker waits for it under this lock. (Not the atomic's own wait: where the system has no futex,
    // the C++ library of the Windows build may miss its notification, and the wait never ends.)
    std::mutex WindowLock;
    std::condition_variable WindowPassed;
    bool ResolvedLate = false;  // made exact on the worker, with the window copied to Window
    bool Faded = false;         // its bytes that name the window ended before the window came
    Block In, Out, Guess;       // Guess: the second run's output, for the bytes that may name the window
    Block Window;
    // The second run's output: not at the same place within a page as the first run's, whose bytes are
    // compared with it and written back one by one (the processor takes loads and stores 4 KiB apart for
    // the same and waits on them).
    static constexpr std::size_t kSecondOffset = 2048 + 64;
    std::uint8_t* Second() const { return Guess.get() + kSecondOffset; }
    std::uint32_t Fill = 0;        // compressed bytes in In, from byte Base on
    std::uint32_t Taken = 0;       // of them, those the worker took before it stopped
    std::uint32_t InputGiven = 0;  // the compressed bytes given to the runs, from the region's first
    std::int64_t Base = 0;         // the container's byte that In begins with
    TStart Begins = TStart::Alone, NextBegins = TStart::Alone;
    std::int64_t NextBase = 0;  // where the region after this one begins (Alone) or is sought (Search)
    bool EndKnown = false;      // the worker knows where the region ends
    TRegion Region;
  };
  static constexpr std::int64_t kNotYet = -2;
  // A worker's engines: two runs, for a region inflated twice.
  struct TEngines {
    std::unique_ptr<TRegionRun> A, B;
  };

  TSlot& SlotOf(std::uint64_t sequence) { return Slots[sequence % Slots.size()]; }
  void Pump();
  bool FormStep();
  bool ReadAhead(TSlot& open);
  void Prepare(TSlot& slot);
  bool WholeBlocksUpTo(std::int64_t at);
  void CloseRegion(TSlot& open, std::int64_t at, TStart next);

  TLargeFile& File;
  const std::int64_t Start, End;
  const std::uint32_t Grid;
  const std::uint32_t Target, InCapacity, ReadStep, TrialInput, SearchReach, Lookahead, OutCapacity;
  std::vector<TSlot> Slots;
  std::uint64_t Forming = 0;    // the region being read
  std::uint64_t Consuming = 0;  // the current region
  std::int64_t ReadAt;          // the next compressed byte to read
  bool NoMoreRegions = false;   // every region there will be has been made
  std::uint32_t Failures = 0;   // regions in a row that could not be inflated alone
  TSoughtJudge Judge;
  TCutFinder Finder;
  std::vector<TEngines> Engines;      // one pair for each worker
  std::unique_ptr<TWorkerPool> Pool;  // last: its workers stop before the slots go
};
