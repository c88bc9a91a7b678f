/*
 * Builds Error objects from OS error codes and the system's text for them.
 */
#include "Error.h"

#include "os/os.h"

Error OsError(std::uint32_t code) {
  if (code == 0) return Error("A call to an OS function failed");
  // The signed cast prints 0x80004005 as -2147467259.
  return Error("System Error.  Code: " + std::to_string(static_cast<std::int32_t>(code)) + ".\r\n" +
               os::ErrorText(code));
}

void RaiseLastOsError() { throw OsError(os::LastError()); }
