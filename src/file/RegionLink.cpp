/*
 * Hands a window pointer from one thread to another through an atomic, with a lock and a condition
 * variable for a thread that waits. Asking takes no lock; waiting sleeps until a window is passed
 * or the link closed.
 */
#include "RegionLink.h"

namespace {

// What stands for "passed, but no window".
constexpr std::uint8_t kNoWindowByte = 0;
const std::uint8_t* const kNoWindow = &kNoWindowByte;

const std::uint8_t* WindowOf(const std::uint8_t* passed) {
  return passed == kNoWindow ? nullptr : passed;
}

}  // namespace

void TRegionLink::Reset() noexcept {
  Begun.store(kNotYet, std::memory_order_relaxed);
  Window.store(nullptr, std::memory_order_relaxed);
  const std::lock_guard<std::mutex> lock(Lock);
  Closed = false;
}

void TRegionLink::PassWindow(const std::uint8_t* window) noexcept {
  {
    // Stored under the lock: otherwise a waiter that has just found nothing passed could miss the
    // notification before it sleeps.
    const std::lock_guard<std::mutex> lock(Lock);
    Window.store(window != nullptr ? window : kNoWindow, std::memory_order_release);
  }
  Changed.notify_all();
}

bool TRegionLink::Passed(const std::uint8_t*& window) const noexcept {
  const std::uint8_t* passed = Window.load(std::memory_order_acquire);
  if (passed == nullptr) return false;
  window = WindowOf(passed);
  return true;
}

const std::uint8_t* TRegionLink::WaitForWindow() {
  std::unique_lock<std::mutex> lock(Lock);
  Changed.wait(lock, [&] { return Closed || Window.load(std::memory_order_acquire) != nullptr; });
  // Still null where the link was closed first; a window passed before the close is returned.
  return WindowOf(Window.load(std::memory_order_acquire));
}

void TRegionLink::Close() noexcept {
  {
    const std::lock_guard<std::mutex> lock(Lock);
    Closed = true;
  }
  Changed.notify_all();
}
