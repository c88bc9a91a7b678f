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

void TAccessPointFinder::Look(const FastInflate& engine, std::int64_t refillOut, const std::uint8_t* refill,
                              const std::uint8_t* out, std::int64_t nextBit) {
  const std::int64_t inRefill = out - refill, at = refillOut + inRefill;
  FastInflate::BlockStart start{};
  if (engine.AtBlockStart(start) && start.TotalOut == static_cast<std::uint32_t>(at)) {
    if (!Pending.Window) Pending.Window = NewWindow();
    Pending.Bit = nextBit - start.BitsHeld;
    Pending.Out = at;
    Pending.Adler = start.Adler;
    // The window: the output before the point, from this refill and before it from the history.
    Pending.WindowSize = static_cast<std::uint32_t>(std::min<std::int64_t>(at, kDeflateWindow));
    const auto fromRefill = static_cast<std::uint32_t>(std::min<std::int64_t>(inRefill, Pending.WindowSize));
    const std::uint32_t fromHistory = Pending.WindowSize - fromRefill;
    for (std::uint32_t i = 0; i < fromHistory; ++i)
      Pending.Window[i] = History[(HistoryEnd + kDeflateWindow - fromHistory + i) % kDeflateWindow];
    std::copy(out - fromRefill, out, Pending.Window.get() + fromHistory);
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
  if (!History) History = NewWindow();
  if (count > kDeflateWindow) {
    data += count - kDeflateWindow;
    count = kDeflateWindow;
  }
  const std::uint32_t first = std::min(count, kDeflateWindow - HistoryEnd);
  std::copy(data, data + first, History.get() + HistoryEnd);
  std::copy(data + first, data + count, History.get());
  HistoryEnd = (HistoryEnd + count) % kDeflateWindow;
}
