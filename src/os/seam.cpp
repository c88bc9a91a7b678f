/*
 * Makes a chosen call report failure and tells a callback of created files. FailNth, OnCreated and
 * StartCounting arm the seam, Consume counts each call it is given and spends pending failures,
 * and Reset clears everything. One mutex guards the tables and the callback.
 */
#include <array>
#include <mutex>
#include <utility>

#include "os/os.h"

namespace os::seam {

std::atomic<bool> armed = false;

namespace {
struct Pending {
  std::uint32_t countdown = 0;  // 0: nothing pending
  std::uint32_t code = 0;
};
std::array<Pending, static_cast<int>(Call::kCount)> pending;
std::array<std::uint32_t, static_cast<int>(Call::kCount)> calls;
std::mutex guard;  // the parallel writer's threads consult the seam too
std::function<void(const std::string& name)> created;
}  // namespace

void OnCreated(std::function<void(const std::string& name)> then) {
  std::lock_guard<std::mutex> hold(guard);
  created = std::move(then);
  armed = true;
}

void Created(const std::string& name) {
  if (!armed.load(std::memory_order_relaxed)) return;
  std::function<void(const std::string& name)> then;
  {
    // Copied under the lock but called after its release: the mutex is not recursive, so a
    // callback that uses the seam would otherwise deadlock.
    std::lock_guard<std::mutex> hold(guard);
    then = created;
  }
  if (then) then(name);
}

void StartCounting() {
  std::lock_guard<std::mutex> hold(guard);
  calls = {};
  armed = true;
}

std::uint32_t Calls(Call call) {
  std::lock_guard<std::mutex> hold(guard);
  return calls[static_cast<int>(call)];
}

void FailNth(Call call, std::uint32_t nth, std::uint32_t code) {
  std::lock_guard<std::mutex> hold(guard);
  pending[static_cast<int>(call)] = {nth, code};
  armed = true;
}

void Reset() {
  std::lock_guard<std::mutex> hold(guard);
  created = nullptr;
  pending = {};
  calls = {};
  armed = false;
}

bool Consume(Call call, std::uint32_t* code) {
  std::lock_guard<std::mutex> hold(guard);
  ++calls[static_cast<int>(call)];
  Pending& p = pending[static_cast<int>(call)];
  // With a countdown of 3, two calls pass (3, 2, 1) and the third fails; at 0 later calls pass.
  if (p.countdown == 0 || --p.countdown != 0) return false;
  *code = p.code;
  return true;
}

}  // namespace os::seam
