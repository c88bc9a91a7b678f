// What the file library and the commands need of the operating system, in their own words.
// Each call that can fail returns the system's error code as a value, kOk on success.
// os_posix.cpp and os_win32.cpp are the only files that know the OS.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// An open file. kNoFile is never the handle of an open file.
using Handle = std::uintptr_t;
inline constexpr Handle kNoFile = 0;

// What a failed call reports: the system's error code (errno on Linux, GetLastError() on Windows).
// Every call that can fail returns one; kOk is success.
using ErrorCode = std::uint32_t;
inline constexpr ErrorCode kOk = 0;
// A failure for which the system left no code of its own.
inline constexpr ErrorCode kFailedWithoutCode = 0xffffffffu;

// The access wanted, what others may do meanwhile (the share mode) and whether the file must exist or
// be new. The values are the ones the file library's openers take, which are Windows' own.
inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;
inline constexpr std::uint32_t kFileShareRead = 0x1u;
inline constexpr std::uint32_t kFileShareWrite = 0x2u;
inline constexpr std::uint32_t kCreateNew = 1;
inline constexpr std::uint32_t kOpenExisting = 3;

// "-" names the standard streams: standard input where a file is opened, standard output where one is
// created. A file really named "-" is reached as "./-".
inline bool IsStandardStreamName(std::string_view name) {
  return name == "-";
}

// Opens or creates `name`, honouring the share rules of every other open handle of this layer, in this
// process or another. Creating a name that OpensAsItStands opens what is there for writing (a regular
// file behind it is truncated). "-" takes the standard stream as it stands, at its current position.
// `handle` receives the open file.
ErrorCode Open(const std::string& name, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
               std::uint32_t flags, Handle* handle);

// Moves `count` bytes at the current position. A read moves fewer only when the file ends (for a pipe:
// when its writers have closed it); a write moves all of them or fails. `done` receives the count moved.
ErrorCode Read(Handle h, void* buffer, std::uint32_t count, std::uint32_t* done);
ErrorCode Write(Handle h, const void* buffer, std::uint32_t count, std::uint32_t* done);
// Reads `count` bytes at `offset` of a file that can be revisited (no stream), fewer only where it ends.
// It neither needs nor keeps a position: where the handle stands afterwards is the system's affair.
ErrorCode ReadAt(Handle h, std::int64_t offset, void* buffer, std::uint32_t count, std::uint32_t* done);

// Sets the position from the beginning of the file; a position past the end is accepted.
ErrorCode Seek(Handle h, std::int64_t offset, std::int64_t* newPosition);
// Where the handle stands: 0 for a stream, which has no position.
std::int64_t CurrentPosition(Handle h);
ErrorCode GetSize(Handle h, std::int64_t* size);
// Ends the file at the handle's current position.
ErrorCode SetEnd(Handle h);
// Releases the handle, also when it fails: some systems report a failed earlier write only here.
ErrorCode Close(Handle h);
// True for a handle whose data cannot be revisited: a pipe, FIFO, socket or character device, or a file
// that takes every write at its end (opened to append). Its size means nothing; it is read until it
// ends and written without going back.
bool IsStream(Handle h);

// Deletes a file. Fails with a sharing violation while any handle of this layer has it open.
ErrorCode Remove(const std::string& name);

// True only for an existing file-system entry that is not a directory, as the name leads to it (a
// symbolic link that leads nowhere does not exist); "-" (standard input) exists.
bool FileExists(const std::string& name);
// True when the name itself is taken by something that is not a directory: a file, or a symbolic
// link that leads to a file or nowhere. What the deletion step before a creation looks for.
bool NameTaken(const std::string& name);
// True when the system refuses `name` for its length (longer than it takes paths, or than it allows
// for one part of a path).
bool NameTooLong(const std::string& name);
// True when creating `name` would open the very file that is open as `h` ("-": standard output).
bool LeadsToOpenFile(const std::string& name, Handle h);
// True when `name` leads to something that is not a file of its own to replace: a device, pipe or
// socket, or (on Linux) a file this process already has open, named through /dev/fd, /proc/<pid>/fd or
// /dev/std{in,out,err}, also by way of symbolic links, and "-". Such names are never deleted: creating
// one opens it as it stands.
bool OpensAsItStands(const std::string& name);
// Whether the input and the output name one existing file (another spelling, a hard or symbolic link);
// "-" is standard input as the input and standard output as the output. Unknown where the system gives
// no identity that tells them apart (some handles inherited from another system's process carry none).
enum class Sameness { Different, Same, Unknown };
Sameness SameFile(const std::string& input, const std::string& output);
// True when creating `name` writes into the file that standard output already is: "-", or a name that
// opens as it stands and leads there (/dev/stdout, /dev/fd/1, /proc/self/fd/1). The null device
// takes anything and keeps nothing, so it never counts.
bool LeadsToStandardOutput(const std::string& name);
bool StandardOutputIsTerminal();
// True when the process was started without that standard stream (standard output, or standard input):
// "-" then names nothing, and no file this process opens ever takes the stream's place.
bool StandardStreamClosed(bool output);

// "NUL" in any letter case, and nothing longer, names the null device.
inline bool IsNullDeviceName(std::string_view name) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return name.size() == 3 && upper(name[0]) == 'N' && upper(name[1]) == 'U' && upper(name[2]) == 'L';
}

// The system's text for an error code (empty when the system has none).
std::string ErrorText(ErrorCode code);

// Memory for the large blocks (caches, compressed data, the transfer block) and for zlib's state, null
// when there is none.
// On Linux a block of 2 MiB or more is 2 MiB-aligned and asks for transparent huge pages: a first touch
// of each 4 KiB page costs more than the copy into it.
void* AllocateBlock(std::size_t size);
void FreeBlock(void* block) noexcept;

// Writes one line and its CR LF to the console: standard output, unless it has been moved off it.
ErrorCode WriteConsoleLine(std::string_view text);
// From now on console lines go to standard error, because standard output carries the data; where
// standard error is that same file too (and no terminal), they go nowhere.
void MoveConsoleOffStandardOutput();

// Progress for a person watching: true when standard error is a terminal, and an unchecked write to it.
bool StandardErrorIsTerminal();
void WriteStandardError(std::string_view text);

// The processors this process may run on (at least 1).
std::uint32_t ProcessorCount();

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
// that a console line that cannot be written is an error and not the end of the process, and so that a
// standard stream the process was started without stays closed to every use.
std::vector<std::string> StartProcess(int argc, char** argv);

// Test seam: makes a chosen call fail with a chosen code. Production code pays one predictable
// branch per call.
namespace seam {
// Compress: a piece's compression on one of the parallel writer's threads.
// Allocate: a block from AllocateBlock, zlib's memory included.
// StartThread: the start of a worker thread (it fails as the run-time library's would, with
// std::system_error).
enum class Call : int {
  Open,
  Read,
  Write,
  Seek,
  GetSize,
  Remove,
  Close,
  ConsoleLine,
  Compress,
  Allocate,
  StartThread,
  kCount
};
// The nth call of that kind from now on (1 = the next one) fails with `code` (0: without a code).
void FailNth(Call call, std::uint32_t nth, std::uint32_t code);
// Counts the calls of every kind from now on; Calls() says how many of one kind came.
void StartCounting();
std::uint32_t Calls(Call call);
void Reset();
// Runs `then` each time the name of a newly created file appears, until Reset: a test stands in there
// for another run that would delete the file.
void OnCreated(std::function<void(const std::string& name)> then);
void Created(const std::string& name);  // for the implementations
extern std::atomic<bool> armed;         // any failure pending, calls counted, or a hook set
bool Consume(Call call, std::uint32_t* code);
// For the implementations: the code this call is to fail with, or kOk. Safe on any thread.
inline ErrorCode Injected(Call call) {
  std::uint32_t code = kOk;
  if (!armed.load(std::memory_order_relaxed) || !Consume(call, &code)) return kOk;
  return code == kOk ? kFailedWithoutCode : code;
}
}  // namespace seam

}  // namespace os
