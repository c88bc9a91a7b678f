#include "cli/Command.h"
#include "extract/extract.h"

int main(int argc, char** argv) {
  return RunCommand("qx4", argc, argv, extract::Run);
}
