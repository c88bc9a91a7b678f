/*
 * Hands each line's write result to CheckOs, so failures surface immediately.
 */
#include "cli/Console.h"

#include "Error.h"
#include "os/os.h"

void PrintLine(std::string_view text) {
  CheckOs(os::WriteConsoleLine(text));
}
