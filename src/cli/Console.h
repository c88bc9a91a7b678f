// Console lines on standard output, each ending in CR LF and checked as soon as it is written.
#pragma once

#include <string_view>

// Raises the OS error when the line cannot be written.
void PrintLine(std::string_view text);
