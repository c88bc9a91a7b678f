// TParallelZipReader: the twin of TParallelZipWriter. It plans regions of a container's zlib stream as it
// reads the stream ahead, in order, and has worker threads inflate them (TRegionJob). A region begins
// where the stream may stand alone (behind an empty stored block that TCutFinder finds, inflated with an
// empty window), or, where the stream has no such places (zlib's compress makes none), at a block that a
// worker finds near a place the reader picked (blocks::FindBlockStart): such a region's 32 KiB window is
// not known yet, and it is inflated twice, with two made-up windows (twowindows), its bytes that name the
// window made exact once the stream before it is known. Whether a region's output is the stream's own is
// decided in one place, Usable; the compressed reader (TZipReader) hands the usable ones over in order and
// reads in order itself whatever no region can give, so that every result stays that of inflating the
// stream whole.
//
// Memory is bounded: 2 regions per worker and one more are in flight, each job holding JobBytes. Any
// failure of a resource (memory, a thread, a read of the file) ends the making of regions: what follows
// is read in order, where a read error is met as on one thread. The object is used from one thread; its
// workers are its own, and stop when it is destroyed (a worker waiting for a window is let go).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "AccessPoints.h"
#include "CutFinder.h"
#include "RegionJob.h"
#include "SoughtJudge.h"
#include "Threads.h"
#include "libLargeFile.h"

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

  // The memory one job takes for regions of `target` bytes of output; 2 * threads + 1 jobs at most.
  static std::size_t JobBytes(std::uint32_t target);

  // The current region, once its worker is done with it: reads ahead and hands out more regions while
  // there are jobs free for them, then waits. Null where none follows (the data have ended, no place to
  // cut was found within reach, or a resource failed).
  const TRegion* WaitForRegion();
  // The current region (WaitForRegion first), where its output is the stream's own after `before`, where
  // the stream stands before it: the region begins at before.Bit; its bytes that named the window were
  // made exact with before's window (or made so on its worker with that very window); and it ended
  // exactly where the next region begins at the end of a block, or ended the stream with the trailer that
  // the Adler-32 of all output (before.Adler, then its own) gives. Null otherwise: the caller reads it in
  // order.
  const TRegion* Usable(const TAccessPoint& before);
  // Done with the current region: its job goes to another.
  void Advance();

 private:
  TRegionJob& JobOf(std::uint64_t sequence) { return Jobs[sequence % Jobs.size()]; }
  void Prepare(TRegionJob& job);
  void Pump();
  bool FormStep();
  bool ReadAhead(TRegionJob& open);
  bool WholeBlocksUpTo(std::int64_t at);
  void CloseRegion(TRegionJob& open, std::int64_t at, TRegionStart next);

  TLargeFile& File;
  const std::int64_t Start;
  const std::uint32_t Grid;
  const std::uint32_t Target, InCapacity, ReadStep, TrialInput;
  const TRegionShape Shape;
  std::vector<TRegionJob> Jobs;
  std::uint64_t Forming = 0;    // the region being read
  std::uint64_t Consuming = 0;  // the current region
  std::int64_t ReadAt;          // the next compressed byte to read
  bool NoMoreRegions = false;   // every region there will be has been made
  std::uint32_t Failures = 0;   // regions in a row that could not be inflated alone
  TSoughtJudge Judge;
  TCutFinder Finder;
  std::vector<TRegionEngines> Engines;  // one pair for each worker
  std::unique_ptr<TWorkerPool> Pool;    // last: its workers stop before the jobs go
};
