#include <array>

#include "os/os.h"

namespace os::seam {

bool armed = false;

namespace {
struct Pending {
  std::uint32_t countdown = 0;  // 0: nothing pending
  std::uint32_t code = 0;
};
std::array<Pending, static_cast<int>(Call::kCount)> pending;
std::array<std::uint32_t, static_cast<int>(Call::kCount)> calls;
}  // namespace

void StartCounting() {
  calls = {};
  armed = true;
}

std::uint32_t Calls(Call call) {
  return calls[static_cast<int>(call)];
}

void FailNth(Call call, std::uint32_t nth, std::uint32_t code) {
  pending[static_cast<int>(call)] = {nth, code};
  armed = true;
}

void Reset() {
  pending = {};
  calls = {};
  armed = false;
}

bool Consume(Call call, std::uint32_t* code) {
  ++calls[static_cast<int>(call)];
  Pending& p = pending[static_cast<int>(call)];
  if (p.countdown == 0 || --p.countdown != 0) return false;
  *code = p.code;
  return true;
}

}  // namespace os::seam
