#include <cstdio>
#include <exception>

#include "os/os.h"
#include "pack/pack.h"

int main(int argc, char** argv) {
  // The last resort: an error that could not be reported on the console.
  try {
    return pack::Run(os::StartProcess(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qx4pack: %s\n", e.what());
  } catch (...) {
    std::fputs("qx4pack: unknown error\n", stderr);
  }
  return 1;
}
