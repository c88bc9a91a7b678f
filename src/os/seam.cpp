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
}  // namespace

void FailNth(Call call, std::uint32_t nth, std::uint32_t code) {
  pending[static_cast<int>(call)] = {nth, code};
  armed = true;
}

void Reset() {
  pending = {};
  armed = false;
}

bool Consume(Call call, std::uint32_t* code) {
  Pending& p = pending[static_cast<int>(call)];
  if (p.countdown == 0 || --p.countdown != 0) return false;
  *code = p.code;
  return true;
}

}  // namespace os::seam
