#include "ParallelZipReader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "BlockFinder.h"
#include "Error.h"
#include "Messages.h"
#include "TwoWindows.h"

namespace {

// Reading ahead goes in steps of this much, or of a region's most compressed data where that is less
// (tests make regions small).
constexpr std::uint32_t kReadStep = 256 * 1024;
// A trial at a place to cut takes at most this much compressed data after it.
constexpr std::uint32_t kTrialInput = 64 * 1024;
// Places that pass their trials while the regions behind them keep failing (pieces that refer back only
// after a while, or bytes that keep naming the window): after this many in a row the rest is for
// reading in order.
constexpr std::uint32_t kFailuresToGiveUp = 4;
// Memory that must be left over once a slot is taken, for the run's own needs that come later (names,
// console lines): regions give way to them, never the other way round.
constexpr std::size_t kHeadroom = std::size_t{1} << 20;
// A block is sought this far from the place the reader picked (zlib's blocks hold at most 16K codes), and
// the data after that place a region keeps for it, with the longest header there may be.
constexpr std::uint32_t kSearchReach = 64 * 1024;
// A region whose window is not known is inflated twice for at most this much output: beyond it the
// bytes that name the window have not ended, and it is read in order.
constexpr std::uint32_t kGuessCapacity = 1 << 20;
// Before any region has been inflated, a region that begins at a sought block is cut as if its data were
// this many times smaller than their output (more than deflate's usual ratio, so that the first region
// is small rather than too large for its room): the regions after it go by the ratio measured.
constexpr double kFirstRatio = 32;
// A region cut where a block is to be sought aims at this many times the target's output by the mean
// ratio of the last regions: its room holds 9/4 of the target, and each region costs a search and bytes
// inflated twice until the window fades or the region before ends, so fewer, larger regions pay.
constexpr double kSoughtOutput = 1.5;

// A region takes at most 5/4 of the target in compressed data, and gives at most 9/4 of it: a region cut
// at the target's output after well compressed data may go on into better compressed ones.
std::uint32_t RegionInputFor(std::uint32_t target) {
  return target + target / 4;
}
std::uint32_t RegionOutputFor(std::uint32_t target) {
  return 2 * target + target / 4;
}
std::uint32_t ReadStepFor(std::uint32_t target) {
  return std::min(kReadStep, RegionInputFor(target));
}
std::uint32_t TrialInputFor(std::uint32_t target) {
  return std::min(kTrialInput, std::max(RegionInputFor(target) / 4, 1u));
}
// Small regions (tests make them small) seek over less, so that they begin at sought blocks too.
std::uint32_t SearchReachFor(std::uint32_t target) {
  return std::min(kSearchReach, std::max(RegionInputFor(target), 512u));
}
std::uint32_t LookaheadFor(std::uint32_t target) {
  return SearchReachFor(target) + static_cast<std::uint32_t>(blocks::kLongestHeader);
}
std::uint32_t SecondCapacityFor(std::uint32_t target) {
  return std::min(kGuessCapacity, RegionOutputFor(target));
}
// A job's compressed data: the region's most, one read step past it, and a trial's look-ahead or the
// search's.
std::uint32_t JobInputFor(std::uint32_t target) {
  return RegionInputFor(target) + ReadStepFor(target) + std::max(TrialInputFor(target), LookaheadFor(target));
}

// Whether a region whose worker is done, and whose output needs no window (or was made exact with the
// stream's), gives the stream's own output after the bytes whose Adler-32 is `adlerBefore`.
bool EndsUsably(const TRegion& region, std::uint32_t adlerBefore) {
  switch (region.Ends) {
    case TRegionEnd::AtNextRegion:
      return true;
    case TRegionEnd::StreamEnd:
      return adler32_combine(adlerBefore, region.Adler, static_cast<z_off_t>(region.OutputSize % 65521)) ==
             region.Trailer;
    case TRegionEnd::Unusable:
      break;
  }
  return false;
}

}  // namespace

std::size_t TParallelZipReader::JobBytes(std::uint32_t target) {
  // Its compressed data, its output, the second run's output, the window the region before passes on.
  return std::size_t{JobInputFor(target)} + RegionOutputFor(target) + SecondCapacityFor(target) +
         TRegionJob::kSecondOffset + twowindows::kWindow;
}

TParallelZipReader::TParallelZipReader(TLargeFile& file, std::int64_t start, std::int64_t dataStart,
                                       std::int64_t end, std::uint32_t grid, std::uint32_t threads,
                                       bool fastEngine, std::uint32_t target)
    : File(file),
      Start(start),
      Grid(grid),
      Target(target),
      InCapacity(RegionInputFor(target)),
      ReadStep(ReadStepFor(target)),
      TrialInput(TrialInputFor(target)),
      Shape{end, RegionOutputFor(target), SecondCapacityFor(target), SearchReachFor(target),
            LookaheadFor(target)},
      ReadAt(dataStart),
      Judge(threads),
      Finder(target, RegionInputFor(target), TrialInputFor(target), fastEngine) {
  // A job's memory is taken when a region first needs it: a stream without places to cut costs one.
  Jobs = OrOutOfMemory([&] { return std::vector<TRegionJob>(2 * threads + 1); });
  Engines = OrOutOfMemory([&] { return std::vector<TRegionEngines>(threads); });
  for (TRegionJob& j : Jobs) {
    j.Shape = &Shape;
    j.Engines = &Engines;
  }
  Prepare(JobOf(0));
  JobOf(0).Base = dataStart;
  JobOf(0).Region.BeginBit = 8 * dataStart;
  for (TRegionEngines& e : Engines) {
    e.A = OrOutOfMemory([&] { return std::make_unique<TRegionRun>(fastEngine); });
    e.B = OrOutOfMemory([&] { return std::make_unique<TRegionRun>(fastEngine); });
  }
  Pool = OrOutOfMemory(
      [&] { return std::make_unique<TWorkerPool>(threads, static_cast<std::uint32_t>(Jobs.size())); });
}

TParallelZipReader::~TParallelZipReader() {
  // A worker waiting for the window of the region before gives up at once: nothing needs its region now.
  // (The region before runs or has run: the pool starts jobs in the order they came. Closing the links
  // keeps the end of a wait from resting on that alone.) A worker finishes the region in its hands first.
  for (TRegionJob& j : Jobs) j.Link.Close();
  Pool.reset();
}

const TRegion* TParallelZipReader::WaitForRegion() {
  Pump();
  if (Consuming >= Forming) return nullptr;
  TRegionJob& j = JobOf(Consuming);
  Pool->Wait(j);
  // Read in order, where any failure is raised as it should be.
  if (j.Failure) j.Discard();
  return &j.Region;
}

const TRegion* TParallelZipReader::Usable(const TAccessPoint& before) {
  const TRegion* r = WaitForRegion();
  // (The region before ended where this one begins: checked, not assumed.)
  if (r == nullptr || r->BeginBit != before.Bit) return nullptr;
  TRegionJob& j = JobOf(Consuming);
  j.MakeExact(before.Window.get(), before.WindowSize);
  return EndsUsably(j.Region, before.Adler) ? &j.Region : nullptr;
}

void TParallelZipReader::Advance() {
  TRegionJob& j = JobOf(Consuming);
  Failures = j.Region.Ends != TRegionEnd::Unusable ? 0 : Failures + 1;
  if (Failures >= kFailuresToGiveUp) NoMoreRegions = true;
  if (j.Begins == TRegionStart::Search) {
    Judge.Read(j.Taken, j.Region.InflatedAgain, j.Faded);
    if (!Judge.Pays()) NoMoreRegions = true;
  }
  // What the worker inflated tells the ratio here, also where it did not finish (its room ran out).
  Finder.Inflated(j.Region.OutputSize, j.Taken);
  ++Consuming;
}

// A job's memory, with room left over for the run's own needs that come later.
void TParallelZipReader::Prepare(TRegionJob& job) {
  if (job.Prepared()) return;
  job.Prepare(JobInputFor(Target), Shape.OutCapacity, Shape.SecondCapacity);
  try {
    NewBlock(kHeadroom);
  } catch (...) {
    job.Release();
    throw;
  }
}

// Reads ahead and makes regions while there are jobs for them.
void TParallelZipReader::Pump() {
  while (!NoMoreRegions && Forming + 1 < Consuming + Jobs.size())
    if (!FormStep()) NoMoreRegions = true;
}

// One step of making the open region: it is closed at the next place to cut, or more of it is read.
// A place behind an empty stored block whose trial passes comes first; where none lies within a region's
// worth of compressed data, the region is closed where a block is to be sought. A region is closed only
// where the one after it has a job to start in. False where no more regions can be made: a resource
// failed, memory (the rest is read in order, which needs none of it) or a read of the file (met again, in
// order, where one thread meets it).
bool TParallelZipReader::FormStep() {
  TRegionJob& open = JobOf(Forming);
  try {
    Prepare(JobOf(Forming + 1));
    // (Where the region's start is sought, the empty stored block before such a place is a block it finds
    // at the latest.)
    if (open.Base < ReadAt) {
      if (const std::int64_t at = Finder.Find(open.In.get(), open.Base, ReadAt, Shape.End); at >= 0) {
        if (!WholeBlocksUpTo(at)) return false;
        CloseRegion(open, at, TRegionStart::Alone);
        return true;
      }
    }
  } catch (const Error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  // A region's worth of compressed data by the ratio measured; one whose start is sought spans at least
  // half the search's reach, so that it seldom ends where it begins.
  // (Regions that gave nothing, damaged ones, measure a ratio of 0: no ratio is taken below 1/2, which
  // even stored data pass.)
  const double ratio = std::max(Finder.MeanRatioOr(kFirstRatio), 0.5);
  const auto reach =
      static_cast<std::int64_t>(std::min(kSoughtOutput * Target / ratio, static_cast<double>(InCapacity)));
  const std::int64_t least = open.Begins == TRegionStart::Search ? Shape.SearchReach / 2 : 1;
  const std::int64_t seek = open.Base + std::min<std::int64_t>(std::max(reach, least), InCapacity);
  // (Near the end of the data, where less than the search's reach follows, the last region takes the
  // rest: there may be no block to find.)
  if (seek + Shape.Lookahead <= ReadAt) {
    if (!WholeBlocksUpTo(std::min(seek + Shape.Lookahead, Shape.End))) return false;
    CloseRegion(open, seek, TRegionStart::Search);
    return true;
  }
  if (ReadAt == Shape.End) {  // the last region: to the end of the data
    CloseRegion(open, Shape.End, TRegionStart::Alone);
    return true;
  }
  return ReadAhead(open);
}

bool TParallelZipReader::ReadAhead(TRegionJob& open) {
  const std::uint32_t room = InCapacity + ReadStep + std::max(TrialInput, Shape.Lookahead);
  const auto step = static_cast<std::uint32_t>(
      std::min<std::int64_t>(std::min<std::int64_t>(ReadStep, Shape.End - ReadAt), room - open.Fill));
  if (step == 0) return false;
  try {
    File.ReadExactlyAt(Start + ReadAt, open.In.get() + open.Fill, step, kReadBufferZip);
  } catch (const Error&) {
    return false;
  }
  open.Fill += step;
  ReadAt += step;
  return true;
}

// Whether the file holds the whole block of the grid in which compressed byte `at - 1` lies: one thread,
// reading the data in such blocks, fails at the first one a shrunken file no longer holds whole, and
// delivers nothing that lies in it.
bool TParallelZipReader::WholeBlocksUpTo(std::int64_t at) {
  const std::int64_t blockEnd = std::min(Shape.End, 8 + ((at - 1 - 8) / Grid + 1) * Grid);
  if (blockEnd <= ReadAt) return true;  // read ahead of it already
  std::uint8_t last = 0;
  try {
    File.ReadExactlyAt(Start + blockEnd - 1, &last, 1, kReadBufferZip);
  } catch (const Error&) {
    return false;
  }
  return true;
}

// The open region ends where the next one begins: at byte `at` (Alone), or at the block sought from byte
// `at` on (Search), which the worker finds. The bytes read past `at` begin the next one; a region whose
// end is sought keeps them as far as the search reaches.
void TParallelZipReader::CloseRegion(TRegionJob& open, std::int64_t at, TRegionStart next) {
  if (at < Shape.End) {
    TRegionJob& n = JobOf(Forming + 1);
    n.Region = TRegion{};
    n.Link.Reset();
    n.Base = at;
    n.Begins = next;
    n.Region.BeginBit = 8 * at;
    n.Fill = static_cast<std::uint32_t>(ReadAt - at);
    std::memcpy(n.In.get(), open.In.get() + (at - open.Base), n.Fill);
  } else {
    NoMoreRegions = true;  // the last region: none follows
  }
  open.After = at < Shape.End ? &JobOf(Forming + 1).Link : nullptr;
  open.Region.EndBit = 8 * at;
  open.EndSought = next == TRegionStart::Search;
  open.Fill = static_cast<std::uint32_t>(
      (next == TRegionStart::Search ? std::min(ReadAt, at + Shape.Lookahead) : at) - open.Base);
  Pool->Submit(open);
  ++Forming;
}
