// Test helper for the Windows build: runs the command line read from standard input exactly as it
// stands (no quoting added by anyone), with this process's console, and exits with its status.
#include <windows.h>

#include <iostream>
#include <string>

int main() {
  std::string line;
  std::getline(std::cin, line);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    std::cerr << "raw_command_line: cannot start: " << line << "\n";
    return 125;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 125;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return static_cast<int>(status);
}
