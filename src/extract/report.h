// The run report printed after "Done.": elapsed time, input and output speed, and the output's size
// as a percentage of the container's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "os/os.h"

namespace extract {

// "hh:mm:ss" of an elapsed time in days: rounded to whole milliseconds, the magnitude taken modulo
// one day, the milliseconds dropped.
std::string FormatElapsed(double days, char timeSeparator);

// "%1.2f": two decimals, a half rounded away from zero on the value's shortest decimal form (so 2.675
// gives 2.68, whatever its binary neighbour), a leading "-" for a negative value, no grouping.
std::string FormatFixed2(double value, char decimalSeparator);

// Prints the four report lines through `print`. The three values are computed before any of lines 2
// to 4 is printed; a division by zero raises "Floating point division by zero", zero by zero
// "Invalid floating point operation", after line 1.
void Report(double elapsedDays, std::int64_t bytesCopied, std::int64_t inputDiskSize, os::Separators separators,
            const std::function<void(std::string_view)>& print);

}  // namespace extract
