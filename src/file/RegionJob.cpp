#include "RegionJob.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "BlockFinder.h"
#include "RegionEnds.h"
#include "TwoWindows.h"

namespace {

// The two runs go in steps of this much output, and are compared after each.
constexpr std::uint32_t kTwiceStep = 32 * 1024;

}  // namespace

void TRegionJob::Prepare(std::uint32_t inCapacity, std::uint32_t outCapacity, std::uint32_t secondCapacity) {
  if (Prepared()) return;
  try {
    Out = NewBlock(outCapacity);
    Second = NewBlock(std::size_t{secondCapacity} + kSecondOffset);
    Window = NewBlock(twowindows::kWindow);
    In = NewBlock(inCapacity);  // last: it tells that the job has its memory
  } catch (...) {
    Release();
    throw;
  }
}

void TRegionJob::Release() noexcept {
  In.reset();
  Out.reset();
  Second.reset();
  Window.reset();
}

void TRegionJob::Run(std::uint32_t worker) {
  try {
    RunRegion(worker);
  } catch (...) {
    Region.Ends = TRegionEnd::Unusable;
    PassWindow();
    throw;
  }
  PassWindow();
}

void TRegionJob::Discard() noexcept {
  Failure = nullptr;
  Region.Ends = TRegionEnd::Unusable;
  Region.Window = TRegionWindow::Own;
  Region.Unknown = 0;
  Region.InflatedAgain = 0;
  Taken = 0;
}

void TRegionJob::MakeExact(const std::uint8_t* window, std::uint32_t windowSize) {
  TRegion& r = Region;
  switch (r.Window) {
    case TRegionWindow::Own:
      return;
    case TRegionWindow::Assumed:
      // Made exact with the last 32 KiB of the region before: right where they are the stream's, whether
      // that region was handed over or read in order.
      if (windowSize != twowindows::kWindow || std::memcmp(window, Window.get(), windowSize) != 0)
        r.Ends = TRegionEnd::Unusable;
      break;
    case TRegionWindow::Awaited:
      if (r.Ends == TRegionEnd::Unusable ||
          !twowindows::Resolve(Out.get(), SecondOut(), r.Unknown, window, windowSize)) {
        r.Ends = TRegionEnd::Unusable;
      } else {
        r.Adler = static_cast<std::uint32_t>(
            adler32_combine(FastInflate::Adler32(1, Out.get(), r.Unknown), r.Adler,
                            static_cast<z_off_t>((r.OutputSize - r.Unknown) % 65521)));
      }
      r.Unknown = 0;
      break;
  }
  r.Window = TRegionWindow::Own;
}

// Tells the region after this one what it may take as its window: this region's last 32 KiB where it
// ended exactly where that one begins, at the end of a block, and they are exact (they are the stream's
// where this region's start is; the reader checks that before it uses what was made with them).
void TRegionJob::PassWindow() noexcept {
  if (After == nullptr) return;
  const bool exact =
      Region.Ends == TRegionEnd::AtNextRegion && Region.OutputSize >= twowindows::kWindow &&
      (Region.Window != TRegionWindow::Awaited || Region.OutputSize - Region.Unknown >= twowindows::kWindow);
  After->PassWindow(exact ? Out.get() + Region.OutputSize - twowindows::kWindow : nullptr);
}

void TRegionJob::RunRegion(std::uint32_t worker) {
  Faded = false;
  Region.Output = Out.get();
  Region.Ends = TRegionEnd::Unusable;
  Region.OutputSize = 0;
  Region.Window = TRegionWindow::Own;
  Region.Unknown = 0;
  Region.InflatedAgain = 0;
  Taken = 0;
  // Where it begins: found by the same search on the same bytes as the worker of the region before finds
  // its end, and told to that worker.
  if (Begins == TRegionStart::Search) {
    const std::int64_t found = SearchFrom(In.get(), Fill);
    Link.TellBegin(found < 0 ? TRegionLink::kNone : 8 * Base + found);
    if (found < 0) return;
    Region.BeginBit = 8 * Base + found;
  }
  const bool last = Last();
  if (!last && Region.BeginBit >= Region.EndBit) {
    // It would end where it begins, or before: an empty region, read in order (from where the one before
    // it ended) as far as the next.
    Region.EndBit = Region.BeginBit;
    return;
  }
  const std::int64_t first = Region.BeginBit / 8;
  const auto startBit = static_cast<unsigned>(Region.BeginBit % 8);
  const std::uint8_t* in = In.get() + (first - Base);
  // The input goes to where the region ends, or where its end is sought (then on, once found).
  const auto inSize = static_cast<std::uint32_t>((last ? Base + Fill : Region.EndBit / 8) - first);
  const TRegionEngines& engines = (*Engines)[worker];
  const bool ended = Begins == TRegionStart::Alone
                         ? InflateAlone(*engines.A, in, inSize, startBit)
                         : InflateTwice(*engines.A, *engines.B, in, inSize, startBit);
  if (!ended || Region.Ends == TRegionEnd::Unusable) {
    Region.Window = TRegionWindow::Own;
    Region.Unknown = 0;
    return;
  }
  if (Region.Window == TRegionWindow::Awaited) ResolveLate();
  const std::uint32_t unknown = Region.Window == TRegionWindow::Awaited ? Region.Unknown : 0;
  Region.Adler = FastInflate::Adler32(1, Region.Output + unknown, Region.OutputSize - unknown);
}

// The first block found from `data` on (`size` bytes follow), in bits; -1 where none is. Both workers that
// search from a place see the same bytes: the search's look-ahead, however many more either holds (a
// stored block is judged by the header after its data, which may lie further on).
std::int64_t TRegionJob::SearchFrom(const std::uint8_t* data, std::uint32_t size) const {
  const std::uint32_t seen = std::min(size, Shape->Lookahead);
  return blocks::FindBlockStart(data, seen, 0, 8 * std::min(Shape->SearchReach, seen));
}

// The runs have taken every byte up to where the next region's first block is sought: its place, as the
// next region's worker found it, or found here where that worker has not yet, and the input up to it.
// False where there is none, or the end was known before.
bool TRegionJob::InputToEnd(TRegionRun& a, TRegionRun* b) {
  if (!EndSought) return false;
  EndSought = false;
  const std::int64_t from = Region.EndBit / 8;
  std::int64_t end = After->Begin();
  if (end == TRegionLink::kNotYet) {
    const auto offset = static_cast<std::uint32_t>(from - Base);
    const std::int64_t found = SearchFrom(In.get() + offset, Fill - offset);
    end = found < 0 ? TRegionLink::kNone : 8 * from + found;
  }
  if (end < 0) return false;
  Region.EndBit = end;
  const auto more = static_cast<std::uint32_t>((end + 7) / 8 - from);
  InputGiven += more;
  a.MoreInput(more);
  if (b != nullptr) b->MoreInput(more);
  return true;
}

// The input has ended where the next region begins, but the run stands within a block: where the engine
// stopped short of the block's end for want of look-ahead, the block is taken as the region's last, with
// a few of the bytes that follow. Whether that block then ends exactly where the next region begins is
// judged as before.
bool TRegionJob::EndWithLastBlock(TRegionRun& a, TRegionRun* b) {
  std::int64_t bit = 0;
  if (EndSought || Last() || a.AtBlockEnd(bit)) return false;
  const std::int64_t inputEnd = (Region.EndBit + 7) / 8;
  const auto more = static_cast<std::uint32_t>(
      std::min<std::int64_t>(std::int64_t{regionends::kLookAhead}, Base + Fill - inputEnd));
  if (!a.EndWithThisBlock(more)) return false;
  return b == nullptr || b->EndWithThisBlock(more);
}

// Inflates the region with nothing before it, which it may not refer to: false where its room ran out.
bool TRegionJob::InflateAlone(TRegionRun& run, const std::uint8_t* in, std::uint32_t inSize,
                              unsigned startBit) {
  run.Start(in, inSize, startBit, nullptr, 0);
  std::uint32_t out = 0;
  for (;;) {
    std::uint32_t given = 0;
    const TRegionRun::Status status = run.Inflate(Out.get() + out, Shape->OutCapacity - out, given);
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
bool TRegionJob::InflateTwice(TRegionRun& a, TRegionRun& b, const std::uint8_t* in, std::uint32_t inSize,
                              unsigned startBit) {
  a.Start(in, inSize, startBit, twowindows::WindowA(), twowindows::kWindow);
  b.Start(in, inSize, startBit, twowindows::WindowB(), twowindows::kWindow);
  InputGiven = inSize;
  const std::uint32_t secondCapacity = Shape->SecondCapacity;
  TRegionRun* run = &a;              // the run whose output is the region's
  std::uint32_t out = 0, known = 0;  // known: the end of the last byte in which the runs differ
  bool twice = true, ending = false;
  TRegionRun::Status status = TRegionRun::Status::RoomFilled;
  for (;;) {
    if (twice && out == secondCapacity) {
      // The second run has no more room: the window the region before leaves is waited for.
      if (ending || StartAgain(b, in, startBit, out, true, status) != TLate::Taken) return false;
      run = &b;
      twice = false;
      known = 0;
    } else {
      // A run alone takes all the room there is: ISA-L decodes the first bytes of each call in a buffer of
      // its own, behind its copy of the last 32 KiB, and copies them out, so that in small steps every
      // byte would be copied once more.
      std::uint32_t room = Shape->OutCapacity - out;
      if (twice) room = std::min({room, kTwiceStep, secondCapacity - out});
      Taken = run->Taken();
      if (room == 0) {
        Region.OutputSize = out;
        return false;
      }
      std::uint32_t given = 0;
      status = run->Inflate(Out.get() + out, room, given);
      if (twice) {
        std::uint32_t same = 0;
        b.Inflate(SecondOut() + out, given, same);
        if (same != given) return false;
        // (A step in which no byte differs leaves what was known as it was.)
        if (const std::uint32_t end =
                twowindows::EndOfLastDifference(Out.get() + out, SecondOut() + out, given, out);
            end > out)
          known = end;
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
    if (known > 0) {
      Region.Window = TRegionWindow::Awaited;
      Region.Unknown = known;
    }
    Ended(*run, status);
    return true;
  }
}

// Where the region before has ended with its last 32 KiB exact (waited for where `wait`): `run` started
// again from the region's start with them as its window and taken to `out` bytes of output, the output
// so far, which it makes exact. NotNow where the region before still runs or left no window; Failed where
// the run did not come to where the first one stood (it is then of no use: the region is read in order).
TRegionJob::TLate TRegionJob::StartAgain(TRegionRun& run, const std::uint8_t* in, unsigned startBit,
                                         std::uint32_t out, bool wait, TRegionRun::Status& status) {
  const std::uint8_t* before = nullptr;
  // The wait ends: the pool takes jobs first in, first out, and the region before was submitted first, so
  // it is running or done, and passes its window on its every way out; or the reader stops.
  if (!Link.Passed(before) && wait) before = Link.WaitForWindow();
  if (before == nullptr) return TLate::NotNow;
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
  Region.Window = TRegionWindow::Assumed;
  return TLate::Taken;
}

// A region that ended with bytes that name the window: made exact here where the region before has
// ended with its window (the reader does it otherwise). Where such bytes reach into its last 32 KiB,
// the window it passes on, that window is waited for: without it the region after could not be made
// exact on its worker either, and one whose bytes keep naming the window past its second run's room
// would fail, and the one after it, and so on. (The wait ends as StartAgain's does.)
void TRegionJob::ResolveLate() {
  const std::uint8_t* before = nullptr;
  if (!Link.Passed(before) && After != nullptr && Region.OutputSize - Region.Unknown < twowindows::kWindow)
    before = Link.WaitForWindow();
  if (before == nullptr) return;
  std::memcpy(Window.get(), before, twowindows::kWindow);
  if (!twowindows::Resolve(Out.get(), SecondOut(), Region.Unknown, Window.get(), twowindows::kWindow)) {
    Region.Ends = TRegionEnd::Unusable;
    return;
  }
  Region.Unknown = 0;
  Region.Window = TRegionWindow::Assumed;
}

// How the region's run ended: at the block where the next region begins, or at the stream's end.
void TRegionJob::Ended(TRegionRun& run, TRegionRun::Status status) {
  if (status == TRegionRun::Status::StreamEnded) {
    const TTrailer trailer = run.Trailer();
    if (trailer.Whole()) {
      Region.Ends = TRegionEnd::StreamEnd;
      Region.Trailer = trailer.Value;
    }
    return;
  }
  std::int64_t bit = 0;
  if (status == TRegionRun::Status::InputEnded && !Last() && !EndSought && run.AtBlockEnd(bit) &&
      blocks::SameBlockStart(In.get(), Fill, 8 * (Region.BeginBit / 8 - Base) + bit,
                             Region.EndBit - 8 * Base))
    Region.Ends = TRegionEnd::AtNextRegion;
}
