// Splitting a whole command line into arguments, as the Windows build receives it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Runs of characters with codes 1 to 32 separate arguments. A double quote opens a stretch, ended by
// the next double quote or the end of the line, in which those characters are ordinary; the quotes
// are dropped, and quoted and unquoted stretches that touch form one argument ("a"b is ab, "" alone
// an empty argument). A backslash is an ordinary character: there is no escape.
std::vector<std::string> SplitCommandLine(std::string_view line);
