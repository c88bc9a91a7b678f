#include <cstdio>
#include <exception>

#include "extract/extract.h"
#include "os/os.h"

int main(int argc, char** argv) {
  // The last resort: an error that could not be reported on the console.
  try {
    return extract::Run(os::StartProcess(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qx4: %s\n", e.what());
  } catch (...) {
    std::fputs("qx4: unknown error\n", stderr);
  }
  return 1;
}
