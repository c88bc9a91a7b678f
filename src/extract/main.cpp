/*
 * Passes extract::Run to RunCommand, whose result becomes the process's exit status.
 */
#include "cli/Command.h"
#include "extract/extract.h"

int main(int argc, char** argv) {
  return RunCommand("qx4", argc, argv,
                    [](const std::vector<std::string>& args) { return extract::Run(args); });
}
