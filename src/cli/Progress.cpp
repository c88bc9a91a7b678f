#include "cli/Progress.h"

#include <algorithm>
#include <cstdlib>

#include "os/os.h"

namespace {

constexpr double kInterval = 0.25;  // seconds between two updates

// Seconds before the line first shows: one, unless QX4_PROGRESS_DELAY says otherwise. That is a
// testing aid, so that a test need not make a run slow.
double DelayFromSetting() {
  const char* setting = std::getenv("QX4_PROGRESS_DELAY");
  return setting != nullptr && *setting != '\0' ? std::atof(setting) : 1.0;
}

std::string MiB(std::int64_t bytes) {
  return std::to_string(bytes >> 20);
}

}  // namespace

Progress::Progress(std::string_view verb)
    : Verb(verb), Enabled(os::StandardErrorIsTerminal()), Delay(DelayFromSetting()), Start(os::MonotonicSeconds()) {}

Progress::~Progress() {
  if (Shown == 0) return;
  std::string blank(Shown + 1, ' ');
  blank.front() = blank.back() = '\r';
  os::WriteStandardError(blank);
}

bool Progress::Due() {
  const double now = os::MonotonicSeconds();
  if (now - Start < Delay || now - Last < kInterval) return false;
  Last = now;
  return true;
}

void Progress::Show(std::int64_t shareDone, std::int64_t shareTotal, std::int64_t bytes,
                    std::int64_t totalBytes) {
  // A file that grows while it is read goes past its size.
  const int percent =
      shareTotal > 0 ? static_cast<int>(std::min(
                           static_cast<double>(shareDone) * 100 / static_cast<double>(shareTotal), 100.0))
                     : 0;
  // Without a total (a pipe), only the MiB so far.
  const std::string line = shareTotal > 0
                               ? "\r" + Verb + ": " + std::to_string(percent) + "% (" + MiB(bytes) +
                                     (totalBytes >= 0 ? " of " + MiB(totalBytes) : "") + " MiB)"
                               : "\r" + Verb + ": " + MiB(bytes) + " MiB";
  // Shorter than the last one: blanks cover what is left of it.
  std::string padded = line;
  if (padded.size() < Shown) padded.append(Shown - padded.size(), ' ');
  os::WriteStandardError(padded);
  Shown = std::max(Shown, line.size());
}
