/*
 * Hands the command line and pack::Run to RunCommand, returning its result.
 */
#include "cli/Command.h"
#include "pack/pack.h"

int main(int argc, char** argv) {
  return RunCommand("qx4pack", argc, argv, pack::Run);
}
