// Test helper: holds FILE open through the platform layer (as the input of qx4 holds its file) until
// its standard input ends, printing "held" once the file is open.
#include <cstdio>
#include <iostream>
#include <string>

#include "Error.h"
#include "libLargeFile.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: hold_open FILE\n", stderr);
    return 2;
  }
  TLargeFile file;
  try {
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
