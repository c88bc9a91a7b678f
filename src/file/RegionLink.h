// What the workers of two regions next to each other tell each other: the region after tells where its
// first block was found (the end of the region before, where that was sought), and the region before
// passes on its last 32 KiB once its run is over (the window of the region after, where they are
// exact). Each is told once for each pair of regions. A worker may wait for the window; closing the link
// ends every wait, so that a reader that stops never leaves a worker waiting for a region that will not
// run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class TRegionLink {
 public:
  static constexpr std::int64_t kNotYet = -2;  // Begin: no search has ended yet
  static constexpr std::int64_t kNone = -1;    // Begin: the search found no block

  // A new pair of regions: nothing told yet, and open.
  void Reset() noexcept;

  // The region after found its first block at bit `bit`, or kNone.
  void TellBegin(std::int64_t bit) noexcept { Begun.store(bit, std::memory_order_release); }
  std::int64_t Begin() const noexcept { return Begun.load(std::memory_order_acquire); }

  // The region before has ended: its last 32 KiB (kWindow bytes at `window`), or null where they cannot
  // serve as the window.
  void PassWindow(const std::uint8_t* window) noexcept;
  // Whether the region before has passed its window on yet; `window` is then what it passed.
  bool Passed(const std::uint8_t*& window) const noexcept;
  // Waits until the region before has passed its window on, or the link is closed (then null).
  const std::uint8_t* WaitForWindow();
  // Ends every wait, now and to come, until Reset.
  void Close() noexcept;

 private:
  std::atomic<std::int64_t> Begun{kNotYet};
  // Null until passed, kNoWindow where the region before passed none.
  std::atomic<const std::uint8_t*> Window{nullptr};
  // A worker waits for the window under this lock. (Not the atomic's own wait: where the system has no
  // futex, the C++ library of the Windows build may miss its notification, and the wait never ends.)
  std::mutex Lock;
  std::condition_variable Changed;
  bool Closed = false;
};
