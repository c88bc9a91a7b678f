// The qx4pack command: `qx4pack [-LEVEL] [-p N] infile outfile` packs a file into a compressed container,
// on N threads (every core the process may use, without -p).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/Format.h"

namespace pack {

// What the command line asks for.
struct Options {
  int level = 6;              // zlib's level, 0 to 9
  std::uint32_t threads = 0;  // compressing threads; 0: every core the process may use
  std::string infile, outfile;
};

// The options (-LEVEL, -p N, each at most once, in any order) and the two names; nothing when the
// arguments (argument 0 included) do not fit.
std::optional<Options> ParseArguments(const std::vector<std::string>& args);

// Runs the command with the process's arguments (argument 0 included) and returns the exit status:
// 0 for a complete run, 1 after a "Fatal error: " line, 2 after the syntax lines.
int Run(const std::vector<std::string>& args);

// The report after "Done.": time, input and output speed, and the container's size as a percentage
// of the input's. A speed needs a measurable time and the ratio a non-empty input; a line whose value
// does not exist is left out.
void Report(double elapsedDays, std::int64_t inputSize, std::int64_t containerSize, Separators separators,
            const std::function<void(std::string_view)>& print);

}  // namespace pack
