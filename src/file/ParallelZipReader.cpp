#include "ParallelZipReader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Error.h"
#include "FastInflate.h"
#include "Threads.h"

namespace {

// Reading ahead goes in steps of this much, or of a region's most compressed data where that is less
// (tests make regions small).
constexpr std::uint32_t kReadStep = 256 * 1024;
// A trial at a place to cut: this much compressed data after it, inflated with nothing before it into
// this much room. A piece that refers to what came before it (a piece primed with a dictionary) fails
// within its first few matches.
constexpr std::uint32_t kTrialInput = 64 * 1024;
constexpr std::uint32_t kTrialOutput = 8 * 1024;
constexpr std::uint32_t kFailuresToGiveUp = 4;
// Memory that must be left over once a slot is taken.
constexpr std::size_t kHeadroom = std::size_t{1} << 20;

}  // namespace

TParallelZipReader::TParallelZipReader(TLargeFile& file, std::int64_t start, std::int64_t dataStart,
                                       std::int64_t end, std::uint32_t threads, bool fast,
                                       std::uint32_t target)
    : File(file),
      Start(start),
      End(end),
      Fast(fast),
      Target(target),
      InCapacity(target + target / 4),
      ReadStep(std::min(kReadStep, InCapacity)),
      TrialInput(std::min(kTrialInput, std::max(InCapacity / 4, 1u))),
      OutCapacity(2 * target + target / 4),
      ReadAt(dataStart),
      ScanFrom(dataStart) {
  // A slot's memory is taken when a region first needs it: a stream without places to cut costs one.
  Slots = OrOutOfMemory([&] { return std::vector<TSlot>(2 * threads + 1); });
  Prepare(SlotOf(0));
  Scratch = NewBlock(kTrialOutput);
  SlotOf(0).Region.Begin = dataStart;
  StartWorkers(
      Workers, threads, [this] { Work(); }, [this] { Stop(); });
}

TParallelZipReader::~TParallelZipReader() {
  Stop();
}

void TParallelZipReader::Stop() noexcept {
  {
    std::lock_guard<std::mutex> guard(Lock);
    Stopping = true;
  }
  JobReady.notify_all();
  Workers.clear();  // joins: a worker finishes the region in its hands first
}

const TParallelZipReader::TRegion* TParallelZipReader::Current() {
  Pump();
  if (Consuming >= Forming) return nullptr;
  TSlot& s = SlotOf(Consuming);
  std::unique_lock<std::mutex> guard(Lock);
  Finished.wait(guard, [&] { return s.Done; });
  return &s.Region;
}

void TParallelZipReader::Advance() {
  TSlot& s = SlotOf(Consuming);
  // Places that pass their trials while the regions behind them keep failing (pieces that refer back
  // only after a while): after a few in a row the rest is for reading in order.
  Failures = s.Region.Ready ? 0 : Failures + 1;
  if (Failures >= kFailuresToGiveUp) Formed = true;
  // What the worker inflated tells the ratio here, also where it did not finish (its room ran out).
  if (s.Taken > 0)
    Ratios[RatiosSeen++ % Ratios.size()] =
        static_cast<double>(s.Region.OutputSize) / static_cast<double>(s.Taken);
  s.Queued = s.Done = false;
  ++Consuming;
}

void TParallelZipReader::Prepare(TSlot& slot) {
  if (slot.In) return;
  slot.In = NewBlock(std::size_t{InCapacity} + ReadStep + TrialInput);
  slot.Out = NewBlock(OutCapacity);
  // A slot is taken only where memory is left besides for the run's own needs (the few that come after
  // the reader's start: names, console lines): regions give way to them, never the other way round.
  try {
    NewBlock(kHeadroom);
  } catch (...) {
    slot.In.reset();
    slot.Out.reset();
    throw;
  }
}

// Reads ahead and makes regions while there are slots for them. A region is closed only where the one
// after it has a slot to start in. Where memory runs short, the rest is for reading in order, which
// needs none of it.
void TParallelZipReader::Pump() {
  while (!Formed && Forming + 1 < Consuming + Slots.size()) {
    TSlot& open = SlotOf(Forming);
    try {
      Prepare(SlotOf(Forming + 1));
      if (TryClose(open)) continue;
    } catch (const Error&) {
      Formed = true;  // no memory for another slot, or for a trial
      return;
    } catch (const std::bad_alloc&) {
      Formed = true;
      return;
    }
    if (ReadAt == End) {  // the last region: to the end of the data
      Close(open, End);
      return;
    }
    // No place to cut within reach (each tried with what follows it): the rest is for reading in order.
    if (open.Fill >= InCapacity + TrialInput) {
      Formed = true;
      return;
    }
    const auto step = static_cast<std::uint32_t>(std::min<std::int64_t>(
        std::min<std::int64_t>(ReadStep, End - ReadAt), InCapacity + ReadStep + TrialInput - open.Fill));
    if (File.Position != Start + ReadAt) File.Seek(Start + ReadAt);
    File.ReadExactly(open.In.get() + open.Fill, step, "TLargeCachedFile.ReadBufferZip");
    open.Fill += step;
    ReadAt += step;
  }
}

// The ratio of output to compressed data a region can have here: the highest of the last few regions, so
// that a region of well compressed data after poorly compressed ones is not cut too long. Before any,
// deflate's best: the first region ends at the first place to cut.
double TParallelZipReader::Ratio() const {
  if (RatiosSeen == 0) return 1032;
  return *std::max_element(Ratios.begin(), Ratios.begin() + std::min<std::size_t>(RatiosSeen, Ratios.size()));
}

// Looks for the next place to cut the open region: behind 00 00 ff ff, far enough on for a region's
// worth of output (judged by the regions so far), where a trial inflates with nothing before it.
bool TParallelZipReader::TryClose(TSlot& open) {
  const std::int64_t begin = open.Region.Begin;
  const std::uint8_t* data = open.In.get();
  const auto least = static_cast<std::int64_t>(std::clamp(Target / (2 * Ratio()), 1.0, InCapacity / 2.0));
  // i: the first ff of a pattern, which needs two bytes before it and one after it.
  std::int64_t i = std::max(ScanFrom, begin + 2);
  while (i + 1 < ReadAt) {
    const void* found = std::memchr(data + (i - begin), 0xff, static_cast<std::size_t>(ReadAt - 1 - i));
    if (found == nullptr) break;
    i = begin + (static_cast<const std::uint8_t*>(found) - data);
    const std::int64_t at = i + 2;
    if (at >= End) break;  // nothing after it: the region there would be empty
    if (data[i + 1 - begin] != 0xff || data[i - 1 - begin] != 0 || data[i - 2 - begin] != 0 ||
        at < begin + least) {
      ++i;
      continue;
    }
    if (ReadAt - at < TrialInput && ReadAt < End) {
      ScanFrom = i;  // tried again once more data are in
      return false;
    }
    const auto trial = static_cast<std::uint32_t>(std::min<std::int64_t>(ReadAt - at, TrialInput));
    if (FastInflate::InflatePiece(Fast, data + (at - begin), trial, Scratch.get(), kTrialOutput).How ==
        FastInflate::Piece::End::Failed) {
      ++i;
      continue;
    }
    Close(open, at);
    ScanFrom = at + 2;
    return true;
  }
  ScanFrom = std::max<std::int64_t>(i, ReadAt - 1);
  return false;
}

// The open region ends at `at`; the bytes read past it begin the next one.
void TParallelZipReader::Close(TSlot& open, std::int64_t at) {
  const auto size = static_cast<std::uint32_t>(at - open.Region.Begin);
  if (at < End) {
    TSlot& next = SlotOf(Forming + 1);
    next.Region = TRegion{};
    next.Region.Begin = at;
    next.Fill = open.Fill - size;
    std::memcpy(next.In.get(), open.In.get() + size, next.Fill);
  }
  open.Region.End = at;
  open.Fill = size;
  Formed = at == End;  // the last region: none follows
  try {
    std::lock_guard<std::mutex> guard(Lock);
    open.Queued = true;
    Jobs.push_back(&open);
  } catch (const std::bad_alloc&) {
    // No memory to queue it: it is read in order, and so is the rest.
    open.Region.Ready = false;
    open.Done = true;
    Formed = true;
  }
  JobReady.notify_one();
  ++Forming;
}

void TParallelZipReader::Work() {
  for (;;) {
    TSlot* s = nullptr;
    {
      std::unique_lock<std::mutex> guard(Lock);
      JobReady.wait(guard, [&] { return Stopping || !Jobs.empty(); });
      if (Stopping) return;
      s = Jobs.front();
      Jobs.pop_front();
    }
    Inflate(*s);
    {
      std::lock_guard<std::mutex> guard(Lock);
      s->Done = true;
    }
    Finished.notify_all();
  }
}

void TParallelZipReader::Inflate(TSlot& s) {
  TRegion& r = s.Region;
  r.Output = s.Out.get();
  try {
    const FastInflate::Piece piece =
        FastInflate::InflatePiece(Fast, s.In.get(), s.Fill, s.Out.get(), OutCapacity);
    using End = FastInflate::Piece::End;
    r.OutputSize = piece.Out;
    s.Taken = piece.In;
    r.Final = piece.How == End::StreamEnd;
    r.Trailer = piece.Trailer.Value;
    r.Ready = piece.How == End::Boundary || (r.Final && piece.Trailer.Whole());
    if (r.Ready) r.Adler = FastInflate::Adler32(1, r.Output, r.OutputSize);
  } catch (...) {
    r.Ready = false;  // read in order, where any failure is raised as it should be
    s.Taken = 0;
  }
}
