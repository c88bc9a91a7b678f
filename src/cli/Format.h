// Number and time texts of the commands' reports.
#pragma once

#include <cstdint>
#include <string>

// The locale's decimal and time separators, read once at start-up.
struct Separators {
  char decimal = '.';
  char time = ':';
};

// "hh:mm:ss" of an elapsed time in days: rounded to whole milliseconds, the magnitude taken modulo
// one day, the milliseconds dropped.
std::string FormatElapsed(double days, char timeSeparator);

// "%1.2f": two decimals, a half rounded away from zero on the value's shortest decimal form (so 2.675
// gives 2.68, whatever its binary neighbour), a leading "-" for a negative value, no grouping.
std::string FormatFixed2(double value, char decimalSeparator);
