#include "ParallelZipReader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "Error.h"
#include "FastInflate.h"
#include "Messages.h"

namespace {

// Reading ahead goes in steps of this much, or of a region's most compressed data where that is less
// (tests make regions small).
constexpr std::uint32_t kReadStep = 256 * 1024;
// A trial at a place to cut takes at most this much compressed data after it.
constexpr std::uint32_t kTrialInput = 64 * 1024;
// Places that pass their trials while the regions behind them keep failing (pieces that refer back only
// after a while): after this many in a row the rest is for reading in order.
constexpr std::uint32_t kFailuresToGiveUp = 4;
// Memory that must be left over once a slot is taken, for the run's own needs that come later (names,
// console lines): regions give way to them, never the other way round.
constexpr std::size_t kHeadroom = std::size_t{1} << 20;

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

}  // namespace

bool RegionUsable(const TRegion* region, bool startProven, std::uint32_t adlerBefore) {
  if (region == nullptr || !startProven) return false;
  switch (region->Ends) {
    case TRegionEnd::BlockEnd:
      return true;
    case TRegionEnd::StreamEnd:
      return adler32_combine(adlerBefore, region->Adler, static_cast<z_off_t>(region->OutputSize % 65521)) ==
             region->Trailer;
    case TRegionEnd::Unusable:
      break;
  }
  return false;
}

std::size_t TParallelZipReader::SlotBytes(std::uint32_t target) {
  // A slot's compressed data: the region's most, one read step past it, and a trial's look-ahead.
  return std::size_t{RegionInputFor(target)} + ReadStepFor(target) + TrialInputFor(target) + RegionOutputFor(target);
}

TParallelZipReader::TParallelZipReader(TLargeFile& file, std::int64_t start, std::int64_t dataStart,
                                       std::int64_t end, std::uint32_t grid, std::uint32_t threads,
                                       bool fastEngine, std::uint32_t target)
    : File(file),
      Start(start),
      End(end),
      Grid(grid),
      InCapacity(RegionInputFor(target)),
      ReadStep(ReadStepFor(target)),
      TrialInput(TrialInputFor(target)),
      OutCapacity(RegionOutputFor(target)),
      ReadAt(dataStart),
      Finder(target, RegionInputFor(target), TrialInputFor(target), fastEngine) {
  // A slot's memory is taken when a region first needs it: a stream without places to cut costs one.
  Slots = OrOutOfMemory([&] { return std::vector<TSlot>(2 * threads + 1); });
  for (TSlot& s : Slots) s.Reader = this;
  Prepare(SlotOf(0));
  SlotOf(0).Region.Begin = dataStart;
  Inflaters = OrOutOfMemory([&] { return std::vector<std::unique_ptr<TPieceInflater>>(threads); });
  for (auto& inflater : Inflaters)
    inflater = OrOutOfMemory([&] { return std::make_unique<TPieceInflater>(fastEngine); });
  Pool = OrOutOfMemory(
      [&] { return std::make_unique<TWorkerPool>(threads, static_cast<std::uint32_t>(Slots.size())); });
}

TParallelZipReader::~TParallelZipReader() {
  Pool.reset();  // a worker finishes the region in its hands first
}

const TRegion* TParallelZipReader::Current() {
  Pump();
  if (Consuming >= Forming) return nullptr;
  TSlot& s = SlotOf(Consuming);
  Pool->Wait(s);
  if (s.Failure) {
    // Read in order, where any failure is raised as it should be.
    s.Failure = nullptr;
    s.Region.Ends = TRegionEnd::Unusable;
    s.Taken = 0;
  }
  return &s.Region;
}

void TParallelZipReader::Advance() {
  TSlot& s = SlotOf(Consuming);
  Failures = s.Region.Ends != TRegionEnd::Unusable ? 0 : Failures + 1;
  if (Failures >= kFailuresToGiveUp) NoMoreRegions = true;
  // What the worker inflated tells the ratio here, also where it did not finish (its room ran out).
  Finder.Inflated(s.Region.OutputSize, s.Taken);
  ++Consuming;
}

void TParallelZipReader::Prepare(TSlot& slot) {
  if (slot.In) return;
  slot.In = NewBlock(std::size_t{InCapacity} + ReadStep + TrialInput);
  slot.Out = NewBlock(OutCapacity);
  try {
    NewBlock(kHeadroom);
  } catch (...) {
    slot.In.reset();
    slot.Out.reset();
    throw;
  }
}

// Reads ahead and makes regions while there are slots for them.
void TParallelZipReader::Pump() {
  while (!NoMoreRegions && Forming + 1 < Consuming + Slots.size())
    if (!FormStep()) NoMoreRegions = true;
}

// One step of making the open region: it is closed at the next place to cut, or more of it is read.
// A region is closed only where the one after it has a slot to start in. False where no more regions
// can be made: no place to cut within reach (each tried with what follows it), or a resource failed,
// memory (the rest is read in order, which needs none of it) or a read of the file (met again, in order,
// where one thread meets it).
bool TParallelZipReader::FormStep() {
  TSlot& open = SlotOf(Forming);
  try {
    Prepare(SlotOf(Forming + 1));
    if (const std::int64_t at = Finder.Find(open.In.get(), open.Region.Begin, ReadAt, End); at >= 0) {
      if (!WholeBlocksUpTo(at)) return false;
      CloseRegion(open, at);
      return true;
    }
  } catch (const Error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (ReadAt == End) {  // the last region: to the end of the data
    CloseRegion(open, End);
    return true;
  }
  return open.Fill < InCapacity + TrialInput && ReadAhead(open);
}

bool TParallelZipReader::ReadAhead(TSlot& open) {
  const auto step = static_cast<std::uint32_t>(std::min<std::int64_t>(
      std::min<std::int64_t>(ReadStep, End - ReadAt), InCapacity + ReadStep + TrialInput - open.Fill));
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
  const std::int64_t blockEnd = std::min(End, 8 + ((at - 1 - 8) / Grid + 1) * Grid);
  if (blockEnd <= ReadAt) return true;  // read ahead of it already
  std::uint8_t last = 0;
  try {
    File.ReadExactlyAt(Start + blockEnd - 1, &last, 1, kReadBufferZip);
  } catch (const Error&) {
    return false;
  }
  return true;
}

// The open region ends at `at`; the bytes read past it begin the next one.
void TParallelZipReader::CloseRegion(TSlot& open, std::int64_t at) {
  const auto size = static_cast<std::uint32_t>(at - open.Region.Begin);
  if (at < End) {
    TSlot& next = SlotOf(Forming + 1);
    next.Region = TRegion{};
    next.Region.Begin = at;
    next.Fill = open.Fill - size;
    std::memcpy(next.In.get(), open.In.get() + size, next.Fill);
  } else {
    NoMoreRegions = true;  // the last region: none follows
  }
  open.Region.End = at;
  open.Fill = size;
  Pool->Submit(open);
  ++Forming;
}

void TParallelZipReader::TSlot::Run(std::uint32_t worker) {
  Region.Output = Out.get();
  Region.Ends = TRegionEnd::Unusable;
  Taken = 0;
  const FastInflate::Piece piece = Reader->Inflaters[worker]->Inflate(In.get(), Fill, Out.get(), Reader->OutCapacity);
  using End = FastInflate::Piece::End;
  Region.OutputSize = piece.Out;
  Taken = piece.In;
  Region.Trailer = piece.Trailer.Value;
  if (piece.How == End::Boundary)
    Region.Ends = TRegionEnd::BlockEnd;
  else if (piece.How == End::StreamEnd && piece.Trailer.Whole())
    Region.Ends = TRegionEnd::StreamEnd;
  if (Region.Ends != TRegionEnd::Unusable) Region.Adler = FastInflate::Adler32(1, Region.Output, Region.OutputSize);
}
