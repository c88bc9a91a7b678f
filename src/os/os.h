// What the file library and the commands need of the operating system, in their own words.
// Each call mirrors one Windows call: it reports success or failure and, on failure, leaves a code
// that LastError() returns. os_posix.cpp and os_win32.cpp are the only files that know the OS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// An open file. kNoFile is never the handle of an open file.
using Handle = std::uintptr_t;
inline constexpr Handle kNoFile = 0;

// Desired access, share mode and creation disposition, with the values CreateFileA gives them.
inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;
inline constexpr std::uint32_t kFileShareRead = 0x1u;
inline constexpr std::uint32_t kFileShareWrite = 0x2u;
inline constexpr std::uint32_t kCreateNew = 1;
inline constexpr std::uint32_t kOpenExisting = 3;

// Opens or creates `name` as CreateFileA does, honouring the share rules of every other open handle
// of this layer, in this process or another. Creating a name that OpensAsItStands opens what is there
// for writing (a regular file behind it is truncated). Returns kNoFile on failure.
Handle CreateFile(const std::string& name, std::uint32_t access, std::uint32_t share,
                  std::uint32_t disposition, std::uint32_t flags);

// Moves `count` bytes at the current position. A read moves fewer only when the file ends (for a pipe:
// when its writers have closed it); a write moves all of them or fails. `done` receives the count moved.
bool ReadFile(Handle h, void* buffer, std::uint32_t count, std::uint32_t* done);
bool WriteFile(Handle h, const void* buffer, std::uint32_t count, std::uint32_t* done);

// Sets the position from the beginning of the file; a position past the end is accepted.
bool SetFilePointer(Handle h, std::int64_t offset, std::int64_t* newPosition);
bool GetFileSize(Handle h, std::int64_t* size);
// Ends the file at the handle's current position.
bool SetEndOfFile(Handle h);
// Releases the handle, also when it fails: some systems report a failed earlier write only here.
bool CloseHandle(Handle h);
// True for a handle whose data cannot be revisited: a pipe, FIFO, socket or character device. Its size
// means nothing; it is read until it ends and written without going back.
bool IsStream(Handle h);

// Deletes a file. Fails with a sharing violation while any handle of this layer has it open.
bool DeleteFile(const std::string& name);

// True only for an existing file-system entry that is not a directory.
bool FileExists(const std::string& name);
// True when `name` leads to something that is not a file of its own to replace: a device, pipe or
// socket, or (on Linux) a file this process already has open, named through /dev/fd, /proc/<pid>/fd or
// /dev/std{in,out,err}, also by way of symbolic links. Such names are never deleted: creating one opens
// it as it stands.
bool OpensAsItStands(const std::string& name);
// True when both names exist and denote the same file (another spelling, a hard or symbolic link).
bool SameFile(const std::string& a, const std::string& b);

// "NUL" in any letter case, and nothing longer, names the null device.
inline bool IsNullDeviceName(std::string_view name) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return name.size() == 3 && upper(name[0]) == 'N' && upper(name[1]) == 'U' && upper(name[2]) == 'L';
}

// The code left by the last failed call of this layer, and the system's text for a code (empty when
// the system has none).
std::uint32_t LastError();
std::string ErrorText(std::uint32_t code);

// Memory for the large blocks (caches, compressed data, the transfer block), null when there is none.
// On Linux a block of 2 MiB or more is 2 MiB-aligned and asks for transparent huge pages: a first touch
// of each 4 KiB page costs more than the copy into it.
void* AllocateBlock(std::size_t size);
void FreeBlock(void* block) noexcept;

// Writes one line and its CR LF to standard output; false when the write failed.
bool WriteConsoleLine(std::string_view text);

// Progress for a person watching: true when standard error is a terminal, and an unchecked write to it.
bool StandardErrorIsTerminal();
void WriteStandardError(std::string_view text);

// Seconds on a monotonic clock, for measuring how long something took.
double MonotonicSeconds();

// The locale's decimal and time separators: the user's setting when it is one character,
// otherwise "." and ":".
struct Separators {
  char decimal = '.';
  char time = ':';
};
Separators LocaleSeparators();

// Process start-up: the arguments (argument 0 included) and whatever the platform must set up so
// that a console line that cannot be written is an error and not the end of the process.
std::vector<std::string> StartProcess(int argc, char** argv);

// Test seam: makes a chosen call fail with a chosen code. Production code pays one predictable
// branch per call.
namespace seam {
enum class Call : int {
  CreateFile,
  ReadFile,
  WriteFile,
  SetFilePointer,
  GetFileSize,
  DeleteFile,
  CloseHandle,
  ConsoleLine,
  kCount
};
// The nth call of that kind from now on (1 = the next one) fails with `code`.
void FailNth(Call call, std::uint32_t nth, std::uint32_t code);
// Counts the calls of every kind from now on; Calls() says how many of one kind came.
void StartCounting();
std::uint32_t Calls(Call call);
void Reset();
extern bool armed;  // any failure pending
bool Consume(Call call, std::uint32_t* code);
// For the implementations: true when this call is to fail; `code` receives its code.
inline bool Fails(Call call, std::uint32_t* code) {
  return armed && Consume(call, code);
}
}  // namespace seam

}  // namespace os
