// The qx4 driver: `qx4 infile outfile` extracts a compressed container into a plain file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/Command.h"
#include "cli/Copy.h"
#include "libLargeCachedFile.h"

namespace extract {

// The size-guessing run's loop and limit live with the other copy loops.
using ::CopyGuessing;
using ::kGuessLimit;

// Runs the command with the process's arguments (argument 0 included) and returns the exit status:
// 0 for a complete run, 1 after a "Fatal error: " line, 2 after the syntax lines. An error that
// cannot be reported on the console escapes to the caller. A size-guessing run copies at most
// `guessLimit` bytes; where the data go on past it, the run ends with a fatal error, not "Done.".
int Run(const std::vector<std::string>& args, std::int64_t guessLimit = kGuessLimit);

}  // namespace extract
