#include "AccessPoints.h"

#include <algorithm>

#include "Memory.h"

namespace {

// While an access point is sought the faster engine gets its input in slices that end at a block's
// end or within a header now and then: there it stops at a block's start (after a few hundred slices in
// zlib's streams, whose blocks hold at most 16K codes). A seek ends after kHuntSlices slices without
// one; the next begins twice as far on as the last, so that a stream whose blocks are huge, or whose
// headers are a few bits (fixed codes), costs little time in seeking.
constexpr std::uint32_t kHuntSlices = 2048;

std::unique_ptr<std::uint8_t[]> NewWindow() {
  return OrOutOfMemory([] { return std::make_unique<std::uint8_t[]>(kDeflateWindow); });
}

}  // namespace

void TAccessPoint::CopyFrom(const TAccessPoint& other) {
  Bit = other.Bit;
  Out = other.Out;
  Adler = other.Adler;
  WindowSize = other.WindowSize;
  if (!Window) Window = NewWindow();
  if (WindowSize > 0) std::copy(other.Window.get(), other.Window.get() + WindowSize, Window.get());
}

void TWindowRing::Add(const std::uint8_t* data, std::uint32_t count) {
  if (!Ring) Ring = NewWindow();
  if (count > kDeflateWindow) {
    data += count - kDeflateWindow;
    count = kDeflateWindow;
  }
  const std::uint32_t first = std::min(count, kDeflateWindow - End);
  std::copy(data, data + first, Ring.get() + End);
  std::copy(data + first, data + count, Ring.get());
  End = (End + count) % kDeflateWindow;
}

void TWindowRing::CopyTo(TAccessPoint& point, std::uint32_t count, const std::uint8_t* pending,
                         std::uint32_t pendingCount) const {
  if (!point.Window) point.Window = NewWindow();
  point.WindowSize = count;
  const std::uint32_t fromPending = std::min(pendingCount, count), fromRing = count - fromPending;
  // The ring's last fromRing bytes: those before End, and where End is nearer its start than that, the
  // rest from its end.
  if (fromRing > 0) {
    const std::uint32_t beforeEnd = std::min(fromRing, End), wrapped = fromRing - beforeEnd;
    std::copy(Ring.get() + kDeflateWindow - wrapped, Ring.get() + kDeflateWindow, point.Window.get());
    std::copy(Ring.get() + End - beforeEnd, Ring.get() + End, point.Window.get() + wrapped);
  }
  std::copy(pending + pendingCount - fromPending, pending + pendingCount, point.Window.get() + fromRing);
}

void TAccessPoint::Reserve() {
  if (!Window) Window = NewWindow();
}

void TWindowRing::Reserve() {
  if (!Ring) Ring = NewWindow();
}

TAccessPointFinder::TAccessPointFinder(std::int64_t interval, const TAccessPoint* first)
    : Interval(interval), NextAt(interval), Backoff(interval) {
  // Every window the finder needs is taken here: reading on allocates nothing.
  Point.Reserve();
  Pending.Reserve();
  History.Reserve();
  if (first != nullptr) {
    Point.CopyFrom(*first);
    NextAt = first->Out + interval;
    History.Add(first->Window.get(), first->WindowSize);  // the output before it, for later points' windows
  }
}

void TAccessPointFinder::Look(const FastInflate& engine, std::int64_t refillOut, const std::uint8_t* refill,
                              const std::uint8_t* out, std::int64_t nextBit) {
  const std::int64_t inRefill = out - refill, at = refillOut + inRefill;
  FastInflate::BlockStart start{};
  if (engine.AtBlockStart(start) && start.TotalOut == static_cast<std::uint32_t>(at)) {
    Pending.Bit = nextBit - start.BitsHeld;
    Pending.Out = at;
    Pending.Adler = start.Adler;
    // The window: the output before the point, from this refill and before it from the history.
    History.CopyTo(Pending, static_cast<std::uint32_t>(std::min<std::int64_t>(at, kDeflateWindow)), refill,
                   static_cast<std::uint32_t>(inRefill));
    NextAt = at + Interval;
    HuntLeft = 0;
    Backoff = Interval;
    return;
  }
  if (HuntLeft == 0) HuntLeft = kHuntSlices;  // a seek begins
  if (--HuntLeft == 0) {
    Backoff *= 2;
    NextAt = at + Backoff;
  }
}

void TAccessPointFinder::Delivered(const std::uint8_t* data, std::uint32_t count) {
  if (Pending.Bit >= 0) {
    std::swap(Point, Pending);
    Pending.Bit = -1;
  }
  History.Add(data, count);
}
