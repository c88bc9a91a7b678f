#include "Error.h"

#include "os/os.h"

Error OsError(std::uint32_t code) {
  return OsError(code, os::ErrorText(code));
}

Error OsError(std::uint32_t code, std::string text) {
  if (code == 0 || code == os::kFailedWithoutCode) return Error("A call to an OS function failed");
  // The system's text without what ends it: blanks, line breaks and other control characters, full stops.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 32 || text.back() == '.'))
    text.pop_back();
  return Error("System Error.  Code: " + std::to_string(static_cast<std::int32_t>(code)) + ".\r\n" + text);
}
