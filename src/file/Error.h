// The one error type of the system: every failure is raised as an Error carrying its message.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// Raised when a compressed reader has no more data to give: the stream has ended, or the file has.
// A size-guessing copy stops quietly on this error and on no other.
class EndOfDataError : public Error {
 public:
  using Error::Error;
};

// The error for a failed system call, built from the code it left:
// "System Error.  Code: <code>.\r\n<system text>", or "A call to an OS function failed" for a failure
// that left no code.
Error OsError(std::uint32_t code);
// The same with the text that comes with the code (a run-time library's own, say).
Error OsError(std::uint32_t code, std::string text);
// Raises OsError(code) for a system call that failed; nothing when it succeeded (code 0).
inline void CheckOs(std::uint32_t code) {
  if (code != 0) [[unlikely]]
    throw OsError(code);
}
