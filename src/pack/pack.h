// The qx4pack command: `qx4pack [-LEVEL] infile outfile` packs a file into a compressed container.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/Format.h"

namespace pack {

// Runs the command with the process's arguments (argument 0 included) and returns the exit status:
// 0 for a complete run, 1 after a "Fatal error: " line, 2 after the syntax lines.
int Run(const std::vector<std::string>& args);

// The report after "Done.": time, input and output speed, and the container's size as a percentage
// of the input's. A speed needs a measurable time and the ratio a non-empty input; a line whose value
// does not exist is left out.
void Report(double elapsedDays, std::int64_t inputSize, std::int64_t containerSize, Separators separators,
            const std::function<void(std::string_view)>& print);

}  // namespace pack
