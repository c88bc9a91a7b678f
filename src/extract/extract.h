// The qx4 driver: `qx4 infile outfile` extracts a compressed container into a plain file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/Command.h"
#include "libLargeCachedFile.h"

namespace extract {

inline constexpr std::int64_t kGuessLimit = std::int64_t{1} << 40;  // no size-guessing run copies more

// Runs the command with the process's arguments (argument 0 included) and returns the exit status:
// 0 for a complete run, 1 after a "Fatal error: " line, 2 after the syntax lines. An error that
// cannot be reported on the console escapes to the caller. A size-guessing run copies at most
// `guessLimit` bytes; where the data go on past it, the run ends with a fatal error, not "Done.".
int Run(const std::vector<std::string>& args, std::int64_t guessLimit = kGuessLimit);

// The size-guessing run: one byte at a time until the compressed data end or `limit` bytes have been
// copied. Any other failure is raised. Returns the bytes copied.
std::int64_t CopyGuessing(TLargeCachedFile& input, TLargeCachedFile& output, std::int64_t limit = kGuessLimit,
                          const std::function<void(std::int64_t copied)>& afterPiece = {});

}  // namespace extract
