// The run report printed after "Done.": elapsed time, input and output speed, and the output's size
// as a percentage of the container's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cli/Format.h"

namespace extract {

// Prints the four report lines through `print`. The three values are computed before any of lines 2
// to 4 is printed; a division by zero raises "Floating point division by zero", zero by zero
// "Invalid floating point operation", after line 1.
void Report(double elapsedDays, std::int64_t bytesCopied, std::int64_t inputDiskSize, Separators separators,
            const std::function<void(std::string_view)>& print);

}  // namespace extract
