/*
 * A single left-to-right scan builds the arguments in turn, jumping from quote to quote.
 */
#include "os/CommandLine.h"

namespace {
bool IsSeparator(char c) {
  // Bytes above 127 are negative where char is signed; the lower bound keeps them in arguments.
  return c >= 1 && c <= 32;
}
}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && IsSeparator(line[i])) ++i;
    if (i == line.size()) return args;
    std::string arg;
    while (i < line.size() && !IsSeparator(line[i])) {
      if (line[i] == '"') {
        const std::size_t close = line.find('"', i + 1);
        const std::size_t end = close == std::string_view::npos ? line.size() : close;
        // An opening quote that ends the line makes this substr(size, 0): empty, no exception.
        arg.append(line.substr(i + 1, end - i - 1));
        i = close == std::string_view::npos ? line.size() : close + 1;
      } else {
        arg += line[i++];
      }
    }
    args.push_back(std::move(arg));
  }
}
