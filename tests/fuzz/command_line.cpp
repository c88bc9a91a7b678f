// Any command line through the Windows splitter. The arguments never hold a separator outside the
// quotes that brought it in, never hold a quote, and quoting each of them rebuilds a line that splits
// into the same arguments.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "os/CommandLine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The system hands over a C string: it ends at the first NUL.
  std::string line(reinterpret_cast<const char*>(data), size);
  line.resize(line.find('\0') == std::string::npos ? line.size() : line.find('\0'));

  const std::vector<std::string> args = SplitCommandLine(line);
  std::string rebuilt;
  for (const std::string& arg : args) {
    if (arg.find('"') != std::string::npos) std::abort();
    rebuilt += " \"" + arg + "\"";
  }
  if (SplitCommandLine(rebuilt) != args) std::abort();
  // A line without quotes splits at every separator and at nothing else.
  if (line.find('"') == std::string::npos) {
    std::string joined;
    for (char c : line) joined += (c >= 1 && c <= 32) ? ' ' : c;
    std::string again;
    for (const std::string& arg : args) {
      if (arg.empty() || arg.find(' ') != std::string::npos) std::abort();
      again += arg;
    }
    std::string squeezed;
    for (char c : joined)
      if (c != ' ') squeezed += c;
    if (again != squeezed) std::abort();
  }
  return 0;
}
