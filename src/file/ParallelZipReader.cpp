#include "ParallelZipReader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "BlockFinder.h"
#include "Error.h"
#include "FastInflate.h"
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
// The two runs go in steps of this much output, and are compared after each.
constexpr std::uint32_t kTwiceStep = 32 * 1024;
// Before any region has been inflated, a region that begins at a sought block is cut as if its data were
// this many times smaller than their output (more than deflate's usual ratio, so that the first region
// is small rather than too large for its room): the regions after it go by the ratio measured.
constexpr double kFirstRatio = 32;
// A region cut where a block is to be sought aims at this many times the target's output by the mean
// ratio of the last regions: its room holds 9/4 of the target, and each region costs a search and bytes
// inflated twice until the window fades or the region before ends, so fewer, larger regions pay.
constexpr double kSoughtOutput = 1.5;
// The bytes after a region's data that the engine may need to see the end-of-block code it ends with.
constexpr std::int64_t kLookAheadBytes = 16;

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
std::uint32_t GuessCapacityFor(std::uint32_t target) {
  return std::min(kGuessCapacity, RegionOutputFor(target));
}

// What a region passes on where its last 32 KiB cannot serve as the next one's window.
constexpr std::uint8_t kNoWindowByte = 0;
const std::uint8_t* const kNoWindow = &kNoWindowByte;

// Whether regions whose window is not known pay is judged once this many were read (the first ones,
// started together, run twice longer than the later ones, which start as the one before them ends), each
// region before counting this much less than the one after it: a memory of some 25 regions, so that a
// stretch of a few regions whose window persists (a shared library amid text) does not end them all.
constexpr std::uint32_t kSoughtToJudge = 8;
constexpr double kSoughtMemory = 0.96;
// They pay where the workers can inflate what they inflate once more besides: on 2 workers this much of
// what they inflate, on each worker more this much more. (Measured on this machine's programs and
// libraries, and on a pigz -z stream of them: 0.3 to 0.37 at the most. Counted in compressed bytes:
// inflating costs by them far more than by the output.)
constexpr double kSoughtAgainPerWorker = 0.45;
// And they pay only where the bytes that name the window end in some of them before the window comes:
// where they end in none, each region waits for the window of the one before it, the regions are
// inflated one after the other, and what they inflated twice is lost, however little it is. The regions
// whose bytes ended so must hold at least this share of the compressed data inflated (on the benchmark
// corpus 0.2 to 0.6, on data whose every piece repeats the one before with a few changes none), judged
// once this many regions were read after those made before the first was read (2 for each worker): made
// together, small, with the stream's first region before them, those have their window before such bytes
// could end (on the benchmark corpus the first five seldom have them end).
constexpr double kSoughtFadedShare = 1.0 / 16;
constexpr std::uint32_t kSoughtToJudgeFaded = 8;

}  // namespace

TSoughtJudge::TSoughtJudge(std::uint32_t workers) : Workers(workers) {}

void TSoughtJudge::Read(std::uint32_t taken, std::uint32_t again, bool faded) {
  Inflated = Inflated * kSoughtMemory + taken;
  Again = Again * kSoughtMemory + again;
  if (++Regions > 2 * Workers) {
    Weighed = Weighed * kSoughtMemory + taken;
    Faded = Faded * kSoughtMemory + (faded ? taken : 0);
  }
}

bool TSoughtJudge::Pays() const {
  if (Regions >= kSoughtToJudge && Again > Inflated * kSoughtAgainPerWorker * (Workers - 1)) return false;
  return Regions < 2 * Workers + kSoughtToJudgeFaded || Faded >= Weighed * kSoughtFadedShare;
}

bool RegionUsable(const TRegion* region, bool startProven, std::uint32_t adlerBefore) {
  if (region == nullptr || !startProven || region->Unknown > 0) return false;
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
  // A slot's compressed data: the region's most, one read step past it, and a trial's look-ahead or the
  // search's; its output; the second run's output; the window the region before passes on.
  return std::size_t{RegionInputFor(target)} + ReadStepFor(target) +
         std::max(TrialInputFor(target), LookaheadFor(target)) + RegionOutputFor(target) +
         GuessCapacityFor(target) + TSlot::kSecondOffset + twowindows::kWindow;
}

TParallelZipReader::TParallelZipReader(TLargeFile& file, std::int64_t start, std::int64_t dataStart,
                                       std::int64_t end, std::uint32_t grid, std::uint32_t threads,
                                       bool fastEngine, std::uint32_t target)
    : File(file),
      Start(start),
      End(end),
      Grid(grid),
      Target(target),
      InCapacity(RegionInputFor(target)),
      ReadStep(ReadStepFor(target)),
      TrialInput(TrialInputFor(target)),
      SearchReach(SearchReachFor(target)),
      Lookahead(LookaheadFor(target)),
      OutCapacity(RegionOutputFor(target)),
      ReadAt(dataStart),
      Judge(threads),
      Finder(target, RegionInputFor(target), TrialInputFor(target), fastEngine) {
  // A slot's memory is taken when a region first needs it: a stream without places to cut costs one.
  Slots = OrOutOfMemory([&] { return std::vector<TSlot>(2 * threads + 1); });
  for (TSlot& s : Slots) s.Reader = this;
  Prepare(SlotOf(0));
  SlotOf(0).Base = dataStart;
  SlotOf(0).Region.BeginBit = 8 * dataStart;
  Engines = OrOutOfMemory([&] { return std::vector<TEngines>(threads); });
  for (TEngines& e : Engines) {
    e.A = OrOutOfMemory([&] { return std::make_unique<TRegionRun>(fastEngine); });
    e.B = OrOutOfMemory([&] { return std::make_unique<TRegionRun>(fastEngine); });
  }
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
    s.Region.Unknown = 0;
    s.Region.InflatedAgain = 0;
    s.Taken = 0;
  }
  return &s.Region;
}

void TParallelZipReader::Resolve(const std::uint8_t* window, std::uint32_t windowSize) {
  TSlot& s = SlotOf(Consuming);
  TRegion& r = s.Region;
  if (s.ResolvedLate) {
    // Its worker made it exact with the last 32 KiB of the region before: right where they are the
    // stream's, whether that region was handed over or read in order.
    if (windowSize != twowindows::kWindow || std::memcmp(window, s.Window.get(), windowSize) != 0)
      r.Ends = TRegionEnd::Unusable;
    s.ResolvedLate = false;
    return;
  }
  if (r.Unknown == 0) return;
  if (r.Ends == TRegionEnd::Unusable ||
      !twowindows::Resolve(s.Out.get(), s.Second(), r.Unknown, window, windowSize)) {
    r.Ends = TRegionEnd::Unusable;
  } else {
    r.Adler =
        static_cast<std::uint32_t>(adler32_combine(FastInflate::Adler32(1, s.Out.get(), r.Unknown), r.Adler,
                                                   static_cast<z_off_t>((r.OutputSize - r.Unknown) % 65521)));
  }
  r.Unknown = 0;
}

void TParallelZipReader::Advance() {
  TSlot& s = SlotOf(Consuming);
  Failures = s.Region.Ends != TRegionEnd::Unusable ? 0 : Failures + 1;
  if (Failures >= kFailuresToGiveUp) NoMoreRegions = true;
  if (s.Begins == TStart::Search) {
    Judge.Read(s.Taken, s.Region.InflatedAgain, s.Faded);
    if (!Judge.Pays()) NoMoreRegions = true;
  }
  // What the worker inflated tells the ratio here, also where it did not finish (its room ran out).
  Finder.Inflated(s.Region.OutputSize, s.Taken);
  ++Consuming;
}

void TParallelZipReader::Prepare(TSlot& slot) {
  if (slot.In) return;
  slot.In = NewBlock(std::size_t{InCapacity} + ReadStep + std::max(TrialInput, Lookahead));
  slot.Out = NewBlock(OutCapacity);
  slot.Guess = NewBlock(GuessCapacityFor(Target) + TSlot::kSecondOffset);
  slot.Window = NewBlock(twowindows::kWindow);
  try {
    NewBlock(kHeadroom);
  } catch (...) {
    slot.In.reset();
    slot.Out.reset();
    slot.Guess.reset();
    slot.Window.reset();
    throw;
  }
}

// Reads ahead and makes regions while there are slots for them.
void TParallelZipReader::Pump() {
  while (!NoMoreRegions && Forming + 1 < Consuming + Slots.size())
    if (!FormStep()) NoMoreRegions = true;
}

// One step of making the open region: it is closed at the next place to cut, or more of it is read.
// A place behind an empty stored block whose trial passes comes first; where none lies within a region's
// worth of compressed data, the region is closed where a block is to be sought. A region is closed only
// where the one after it has a slot to start in. False where no more regions can be made: a resource
// failed, memory (the rest is read in order, which needs none of it) or a read of the file (met again, in
// order, where one thread meets it).
bool TParallelZipReader::FormStep() {
  TSlot& open = SlotOf(Forming);
  try {
    Prepare(SlotOf(Forming + 1));
    // (Where the region's start is sought, the empty stored block before such a place is a block it finds
    // at the latest.)
    if (open.Base < ReadAt) {
      if (const std::int64_t at = Finder.Find(open.In.get(), open.Base, ReadAt, End); at >= 0) {
        if (!WholeBlocksUpTo(at)) return false;
        CloseRegion(open, at, TStart::Alone);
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
  const std::int64_t least = open.Begins == TStart::Search ? SearchReach / 2 : 1;
  const std::int64_t seek = open.Base + std::min<std::int64_t>(std::max(reach, least), InCapacity);
  // (Near the end of the data, where less than the search's reach follows, the last region takes the
  // rest: there may be no block to find.)
  if (seek + Lookahead <= ReadAt) {
    if (!WholeBlocksUpTo(std::min(seek + Lookahead, End))) return false;
    CloseRegion(open, seek, TStart::Search);
    return true;
  }
  if (ReadAt == End) {  // the last region: to the end of the data
    CloseRegion(open, End, TStart::Alone);
    return true;
  }
  return ReadAhead(open);
}

bool TParallelZipReader::ReadAhead(TSlot& open) {
  const std::uint32_t room = InCapacity + ReadStep + std::max(TrialInput, Lookahead);
  const auto step = static_cast<std::uint32_t>(
      std::min<std::int64_t>(std::min<std::int64_t>(ReadStep, End - ReadAt), room - open.Fill));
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

// The open region ends where the next one begins: at byte `at` (Alone), or at the block sought from byte
// `at` on (Search), which the worker finds. The bytes read past `at` begin the next one; a region whose
// end is sought keeps them as far as the search reaches.
void TParallelZipReader::CloseRegion(TSlot& open, std::int64_t at, TStart next) {
  if (at < End) {
    TSlot& n = SlotOf(Forming + 1);
    n.Region = TRegion{};
    n.FoundBegin.store(kNotYet, std::memory_order_relaxed);
    n.WindowBefore.store(nullptr, std::memory_order_relaxed);
    n.Base = at;
    n.Begins = next;
    n.Region.BeginBit = 8 * at;
    n.Fill = static_cast<std::uint32_t>(ReadAt - at);
    std::memcpy(n.In.get(), open.In.get() + (at - open.Base), n.Fill);
  } else {
    NoMoreRegions = true;  // the last region: none follows
  }
  open.NextBase = at;
  open.NextBegins = next;
  open.Next = at < End ? &SlotOf(Forming + 1) : nullptr;
  open.Region.EndBit = 8 * at;
  open.Fill = static_cast<std::uint32_t>((next == TStart::Search ? std::min(ReadAt, at + Lookahead) : at) -
                                         open.Base);
  Pool->Submit(open);
  ++Forming;
}

void TParallelZipReader::TSlot::Run(std::uint32_t worker) {
  try {
    RunRegion(worker);
  } catch (...) {
    Region.Ends = TRegionEnd::Unusable;
    PassWindow();
    throw;
  }
  PassWindow();
}

// Tells the region after this one what it may take as its window: this region's last 32 KiB where it
// ended exactly where that one begins, at the end of a block, and they are exact (they are the stream's
// where this region's start is; the reader checks that before it uses what was made with them).
void TParallelZipReader::TSlot::PassWindow() noexcept {
  if (Next == nullptr) return;
  const bool exact = Region.Ends == TRegionEnd::BlockEnd && Region.OutputSize >= twowindows::kWindow &&
                     Region.OutputSize - Region.Unknown >= twowindows::kWindow;
  {
    const std::lock_guard<std::mutex> lock(Next->WindowLock);
    Next->WindowBefore.store(exact ? Out.get() + Region.OutputSize - twowindows::kWindow : kNoWindow,
                             std::memory_order_release);
  }
  Next->WindowPassed.notify_all();
}

// What the region before passes on, once it has: its last 32 KiB, or kNoWindow.
const std::uint8_t* TParallelZipReader::TSlot::WaitForWindow() {
  std::unique_lock<std::mutex> lock(WindowLock);
  WindowPassed.wait(lock, [&] { return WindowBefore.load(std::memory_order_acquire) != nullptr; });
  return WindowBefore.load(std::memory_order_acquire);
}

void TParallelZipReader::TSlot::RunRegion(std::uint32_t worker) {
  ResolvedLate = false;
  Faded = false;
  Region.Output = Out.get();
  Region.Ends = TRegionEnd::Unusable;
  Region.OutputSize = 0;
  Region.Unknown = 0;
  Region.InflatedAgain = 0;
  Taken = 0;
  EndKnown = NextBegins == TStart::Alone || NextBase >= Reader->End;
  // Where it begins: found by the same search on the same bytes as the worker of the region before finds
  // its end, and told to that worker.
  if (Begins == TStart::Search) {
    const std::int64_t found = SearchFrom(In.get(), Fill);
    FoundBegin.store(found < 0 ? -1 : 8 * Base + found, std::memory_order_release);
    if (found < 0) return;
    Region.BeginBit = 8 * Base + found;
  }
  const bool last = NextBase >= Reader->End;
  if (!last && Region.BeginBit >= 8 * NextBase) {
    // It would end where it begins, or before: an empty region, read in order (from where the one before
    // it ended) as far as the next.
    Region.EndBit = Region.BeginBit;
    return;
  }
  const std::int64_t first = Region.BeginBit / 8;
  const auto startBit = static_cast<unsigned>(Region.BeginBit % 8);
  const std::uint8_t* in = In.get() + (first - Base);
  // The input goes to where the region ends, or where its end is sought (then on, once found).
  const auto inSize = static_cast<std::uint32_t>((last ? Base + Fill : NextBase) - first);
  const TEngines& engines = Reader->Engines[worker];
  const bool ended = Begins == TStart::Alone ? InflateAlone(*engines.A, in, inSize, startBit)
                                             : InflateTwice(*engines.A, *engines.B, in, inSize, startBit);
  if (!ended || Region.Ends == TRegionEnd::Unusable) {
    Region.Unknown = 0;
    return;
  }
  if (Region.Unknown > 0) ResolveLate();
  Region.Adler = FastInflate::Adler32(1, Region.Output + Region.Unknown, Region.OutputSize - Region.Unknown);
}

// The first block found from `data` on (`size` bytes follow), in bits; -1 where none is. Both workers that
// search from a place see the same bytes: the search's look-ahead, however many more either holds (a
// stored block is judged by the header after its data, which may lie further on).
std::int64_t TParallelZipReader::TSlot::SearchFrom(const std::uint8_t* data, std::uint32_t size) const {
  const std::uint32_t seen = std::min(size, Reader->Lookahead);
  return blocks::FindBlockStart(data, seen, 0, 8 * std::min(Reader->SearchReach, seen));
}

// The runs have taken every byte up to where the next region's first block is sought: its place, as the
// next region's worker found it, or found here where that worker has not yet, and the input up to it.
// False where there is none, or the end was known before.
bool TParallelZipReader::TSlot::InputToEnd(TRegionRun& a, TRegionRun* b) {
  if (EndKnown) return false;
  EndKnown = true;
  std::int64_t end = Next->FoundBegin.load(std::memory_order_acquire);
  if (end == kNotYet) {
    const auto offset = static_cast<std::uint32_t>(NextBase - Base);
    const std::int64_t found = SearchFrom(In.get() + offset, Fill - offset);
    end = found < 0 ? -1 : 8 * NextBase + found;
  }
  if (end < 0) return false;
  Region.EndBit = end;
  const auto more = static_cast<std::uint32_t>((end + 7) / 8 - NextBase);
  InputGiven += more;
  a.MoreInput(more);
  if (b != nullptr) b->MoreInput(more);
  return true;
}

// The input has ended where the next region begins, but the run stands within a block: where the engine
// stopped short of the block's end for want of look-ahead, the block is taken as the region's last, with
// a few of the bytes that follow. Whether that block then ends exactly where the next region begins is
// judged as before.
bool TParallelZipReader::TSlot::EndWithLastBlock(TRegionRun& a, TRegionRun* b) {
  std::int64_t bit = 0;
  if (!EndKnown || NextBase >= Reader->End || a.AtBlockEnd(bit)) return false;
  const std::int64_t inputEnd = (Region.EndBit + 7) / 8;
  const auto more =
      static_cast<std::uint32_t>(std::min<std::int64_t>(kLookAheadBytes, Base + Fill - inputEnd));
  if (!a.EndWithThisBlock(more)) return false;
  return b == nullptr || b->EndWithThisBlock(more);
}

// Inflates the region with nothing before it, which it may not refer to: false where its room ran out.
bool TParallelZipReader::TSlot::InflateAlone(TRegionRun& run, const std::uint8_t* in, std::uint32_t inSize,
                                             unsigned startBit) {
  run.Start(in, inSize, startBit, nullptr, 0);
  std::uint32_t out = 0;
  for (;;) {
    std::uint32_t given = 0;
    const TRegionRun::Status status = run.Inflate(Out.get() + out, Reader->OutCapacity - out, given);
    out += given;
    Region.OutputSize = out;
    Taken = run.Taken();
    if (status == TRegionRun::Status::RoomFilled) return false;
    if (status == TRegionRun::Status::InputEnded && InputToEnd(run, nullptr)) continue;
    if (status == TRegionRun::Status::InputEnded && EndWithLastBlock(run, nullptr)) continue;
    Ended(run, status);
    return true;
  }
}

// Inflates the region twice, with the made-up windows A and B, until the last 32 KiB of run A hold no
// byte that differs from run B's (run A goes on alone), or until the region before has ended, leaving
// its window: run B is then started again with it, taken to where run A stood, and goes on alone. False
// where the room of either ran out first.
bool TParallelZipReader::TSlot::InflateTwice(TRegionRun& a, TRegionRun& b, const std::uint8_t* in,
                                             std::uint32_t inSize, unsigned startBit) {
  a.Start(in, inSize, startBit, twowindows::WindowA(), twowindows::kWindow);
  b.Start(in, inSize, startBit, twowindows::WindowB(), twowindows::kWindow);
  InputGiven = inSize;
  const std::uint32_t guessCapacity = GuessCapacityFor(Reader->Target);
  TRegionRun* run = &a;              // the run whose output is the region's
  std::uint32_t out = 0, known = 0;  // known: the end of the last byte in which the runs differ
  bool twice = true, ending = false;
  TRegionRun::Status status = TRegionRun::Status::RoomFilled;
  for (;;) {
    if (twice && out == guessCapacity) {
      // The second run has no more room: the window the region before leaves is waited for.
      if (ending || StartAgain(b, in, startBit, out, true, status) != TLate::Taken) return false;
      run = &b;
      twice = false;
      known = 0;
    } else {
      // A run alone takes all the room there is: ISA-L decodes the first bytes of each call in a buffer of
      // its own, behind its copy of the last 32 KiB, and copies them out, so that in small steps every
      // byte would be copied once more.
      std::uint32_t room = Reader->OutCapacity - out;
      if (twice) room = std::min({room, kTwiceStep, guessCapacity - out});
      Taken = run->Taken();
      if (room == 0) {
        Region.OutputSize = out;
        return false;
      }
      std::uint32_t given = 0;
      status = run->Inflate(Out.get() + out, room, given);
      if (twice) {
        std::uint32_t same = 0;
        b.Inflate(Second() + out, given, same);
        if (same != given) return false;
        known = std::max(known, twowindows::EndOfLastDifference(Out.get() + out, Second() + out, given, out));
      }
      out += given;
      if (twice) Region.InflatedAgain = run->Taken();
      if (twice && out - known >= twowindows::kWindow) {
        twice = false;  // the rest of run A is exact
        Faded = true;
      }
      if (twice && !ending) {
        // Once the region before has ended, run B starts again with its true window.
        const TLate late = StartAgain(b, in, startBit, out, false, status);
        if (late == TLate::Failed) return false;
        if (late == TLate::Taken) {
          run = &b;
          twice = false;
          known = 0;
        }
      }
    }
    Taken = run->Taken();
    if (status == TRegionRun::Status::RoomFilled) continue;
    if (status == TRegionRun::Status::InputEnded && InputToEnd(*run, twice ? &b : nullptr)) continue;
    if (status == TRegionRun::Status::InputEnded && EndWithLastBlock(*run, twice ? &b : nullptr)) {
      ending = true;
      continue;
    }
    Region.OutputSize = out;
    Region.Unknown = known;
    Ended(*run, status);
    return true;
  }
}

// Where the region before has ended with its last 32 KiB exact (waited for where `wait`): `run` started
// again from the region's start with them as its window and taken to `out` bytes of output, the output
// so far, which it makes exact. NotNow where the region before still runs or left no window; Failed where
// the run did not come to where the first one stood (it is then of no use: the region is read in order).
TParallelZipReader::TSlot::TLate TParallelZipReader::TSlot::StartAgain(TRegionRun& run,
                                                                       const std::uint8_t* in,
                                                                       unsigned startBit, std::uint32_t out,
                                                                       bool wait,
                                                                       TRegionRun::Status& status) {
  const std::uint8_t* before = WindowBefore.load(std::memory_order_acquire);
  // The wait ends: the pool takes jobs first in, first out, and the region before was submitted first, so
  // it is running or done, and PassWindow runs on its every way out.
  if (before == nullptr && wait) before = WaitForWindow();
  if (before == nullptr || before == kNoWindow) return TLate::NotNow;
  std::memcpy(Window.get(), before, twowindows::kWindow);
  run.Start(in, InputGiven, startBit, Window.get(), twowindows::kWindow);
  std::uint32_t at = 0;
  do {
    std::uint32_t given = 0;
    status = run.Inflate(Out.get() + at, out - at, given);
    at += given;
  } while (at < out && status == TRegionRun::Status::RoomFilled);
  if (at != out) return TLate::Failed;
  Region.InflatedAgain += run.Taken();
  ResolvedLate = true;
  return TLate::Taken;
}

// A region that ended with bytes that name the window: made exact here where the region before has
// ended with its window (the reader does it otherwise). Where such bytes reach into its last 32 KiB,
// the window it passes on, that window is waited for: without it the region after could not be made
// exact on its worker either, and one whose bytes keep naming the window past its second run's room
// would fail, and the one after it, and so on. (The wait ends as StartAgain's does.)
void TParallelZipReader::TSlot::ResolveLate() {
  const std::uint8_t* before = WindowBefore.load(std::memory_order_acquire);
  if (before == nullptr && Next != nullptr && Region.OutputSize - Region.Unknown < twowindows::kWindow)
    before = WaitForWindow();
  if (before == nullptr || before == kNoWindow) return;
  std::memcpy(Window.get(), before, twowindows::kWindow);
  if (!twowindows::Resolve(Out.get(), Second(), Region.Unknown, Window.get(), twowindows::kWindow)) {
    Region.Ends = TRegionEnd::Unusable;
    return;
  }
  Region.Unknown = 0;
  ResolvedLate = true;
}

// How the region's run ended: at the block where the next region begins, or at the stream's end.
void TParallelZipReader::TSlot::Ended(TRegionRun& run, TRegionRun::Status status) {
  if (status == TRegionRun::Status::StreamEnded) {
    const TTrailer trailer = run.Trailer();
    if (trailer.Whole()) {
      Region.Ends = TRegionEnd::StreamEnd;
      Region.Trailer = trailer.Value;
    }
    return;
  }
  std::int64_t bit = 0;
  if (status == TRegionRun::Status::InputEnded && NextBase < Reader->End && EndKnown && run.AtBlockEnd(bit) &&
      blocks::SameBlockStart(In.get(), Fill, 8 * (Region.BeginBit / 8 - Base) + bit,
                             Region.EndBit - 8 * Base))
    Region.Ends = TRegionEnd::BlockEnd;
}
