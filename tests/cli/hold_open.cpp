// Test helper: holds FILE open through the platform layer until its standard input ends, printing
// "held" once the file is open. It opens as the input of qx4 does (others may read and write), or with
// "exclusive" letting others do nothing.
#include <cstdio>
#include <iostream>
#include <string>

#include "Error.h"
#include "libLargeFile.h"

int main(int argc, char** argv) {
  const bool exclusive = argc == 3 && std::string(argv[2]) == "exclusive";
  if (argc != 2 && !exclusive) {
    std::fputs("usage: hold_open FILE [exclusive]\n", stderr);
    return 2;
  }
  TLargeFile file;
  try {
    if (exclusive)
      file.OpenFile(argv[1], os::kOpenExisting, os::kGenericRead, 0, 0);
    else
      file.Open(argv[1], 0, 0);
  } catch (const Error& e) {
    std::fprintf(stderr, "hold_open: %s\n", e.what());
    return 1;
  }
  std::cout << "held" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
