// The platform layer on Windows: the real Windows API, nothing emulated.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdlib>

#include "os/CommandLine.h"
#include "os/os.h"

namespace os {
namespace {

// The code of the call that just failed.
ErrorCode Failure() {
  const DWORD code = ::GetLastError();
  return code != 0 ? static_cast<ErrorCode>(code) : kFailedWithoutCode;
}

HANDLE Win(Handle h) {
  return reinterpret_cast<HANDLE>(h);
}

ErrorCode WriteFully(HANDLE h, const void* buffer, std::uint32_t count, std::uint32_t* done) {
  const auto* p = static_cast<const char*>(buffer);
  while (*done < count) {
    DWORD n = 0;
    if (!::WriteFile(h, p + *done, count - *done, &n, nullptr)) return Failure();
    if (n == 0) return ERROR_WRITE_FAULT;
    *done += n;
  }
  return kOk;
}

// Where console lines go: STD_OUTPUT_HANDLE, STD_ERROR_HANDLE, or nowhere (0).
DWORD console = STD_OUTPUT_HANDLE;

// The process's standard input, or its standard output.
HANDLE StandardHandle(bool output) {
  return ::GetStdHandle(output ? STD_OUTPUT_HANDLE : STD_INPUT_HANDLE);
}

// Opens a name only to look at what it is: no access, so no share rule stands in the way.
HANDLE OpenForQuery(const std::string& name) {
  return ::CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The names Windows keeps for its devices, in any letter case, and names in the device namespace
// (\\.\pipe\..., \\.\COM10).
bool IsDeviceName(const std::string& name) {
  if (name.rfind("\\\\.\\", 0) == 0) return true;
  std::string upper;
  for (char c : name) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  for (const char* device : {"CON", "CONIN$", "CONOUT$", "AUX", "PRN", "NUL"})
    if (upper == device) return true;
  return upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) && upper[3] >= '1' &&
         upper[3] <= '9';
}

}  // namespace

ErrorCode Open(const std::string& name, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
               std::uint32_t flags, Handle* handle) {
  *handle = kNoFile;
  if (const ErrorCode injected = seam::Injected(seam::Call::Open)) return injected;
  if (IsStandardStreamName(name)) {
    // The stream as it stands, at its position: a copy of the process's handle, never reopened.
    HANDLE h = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), StandardHandle(disposition == kCreateNew),
                           ::GetCurrentProcess(), &h, 0, FALSE, DUPLICATE_SAME_ACCESS))
      return Failure();
    *handle = reinterpret_cast<Handle>(h);
    return kOk;
  }
  // A device or pipe is opened as it stands, never created.
  if (disposition == kCreateNew && OpensAsItStands(name)) disposition = OPEN_EXISTING;
  HANDLE h = ::CreateFileA(name.c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Failure();
  // A new file carries its share mode from the moment it exists: nobody can delete it unmarked.
  if (disposition == kCreateNew) seam::Created(name);
  *handle = reinterpret_cast<Handle>(h);
  return kOk;
}

ErrorCode Read(Handle h, void* buffer, std::uint32_t count, std::uint32_t* done) {
  *done = 0;
  if (const ErrorCode injected = seam::Injected(seam::Call::Read)) return injected;
  auto* p = static_cast<char*>(buffer);
  while (*done < count) {
    DWORD n = 0;
    if (!::ReadFile(Win(h), p + *done, count - *done, &n, nullptr)) {
      const ErrorCode code = Failure();
      if (code == ERROR_BROKEN_PIPE) break;  // a pipe's writers have closed it: its end
      return code;
    }
    if (n == 0) break;  // the end of the file
    *done += n;
  }
  return kOk;
}

ErrorCode Write(Handle h, const void* buffer, std::uint32_t count, std::uint32_t* done) {
  *done = 0;
  if (const ErrorCode injected = seam::Injected(seam::Call::Write)) return injected;
  return WriteFully(Win(h), buffer, count, done);
}

ErrorCode Seek(Handle h, std::int64_t offset, std::int64_t* newPosition) {
  if (const ErrorCode injected = seam::Injected(seam::Call::Seek)) return injected;
  LARGE_INTEGER to, at;
  to.QuadPart = offset;
  if (!::SetFilePointerEx(Win(h), to, &at, FILE_BEGIN)) return Failure();
  *newPosition = at.QuadPart;
  return kOk;
}

std::int64_t CurrentPosition(Handle h) {
  LARGE_INTEGER zero{}, at{};
  if (::GetFileType(Win(h)) != FILE_TYPE_DISK || !::SetFilePointerEx(Win(h), zero, &at, FILE_CURRENT))
    return 0;
  return at.QuadPart;
}

ErrorCode GetSize(Handle h, std::int64_t* size) {
  if (const ErrorCode injected = seam::Injected(seam::Call::GetSize)) return injected;
  LARGE_INTEGER s;
  if (!::GetFileSizeEx(Win(h), &s)) return Failure();
  *size = s.QuadPart;
  return kOk;
}

ErrorCode SetEnd(Handle h) {
  return ::SetEndOfFile(Win(h)) ? kOk : Failure();
}

ErrorCode Close(Handle h) {
  // The handle is released either way, also when a failure is injected.
  const ErrorCode injected = seam::Injected(seam::Call::Close);
  const ErrorCode closed = ::CloseHandle(Win(h)) ? kOk : Failure();
  return injected ? injected : closed;
}

bool IsStream(Handle h) {
  return ::GetFileType(Win(h)) != FILE_TYPE_DISK;
}

ErrorCode Remove(const std::string& name) {
  if (const ErrorCode injected = seam::Injected(seam::Call::Remove)) return injected;
  return ::DeleteFileA(name.c_str()) ? kOk : Failure();
}

bool FileExists(const std::string& name) {
  if (IsStandardStreamName(name)) return true;
  const DWORD attributes = ::GetFileAttributesA(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  const DWORD reason = GetLastError();
  if (reason == ERROR_FILE_NOT_FOUND || reason == ERROR_PATH_NOT_FOUND || reason == ERROR_INVALID_NAME)
    return false;
  // The attributes cannot be read for another reason (the file is locked, say): the directory decides.
  WIN32_FIND_DATAA found;
  HANDLE search = ::FindFirstFileA(name.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  ::FindClose(search);
  return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool NameTaken(const std::string& name) {
  return FileExists(name);
}

bool LeadsToOpenFile(const std::string& name, Handle h) {
  BY_HANDLE_FILE_INFORMATION target, open;
  const bool stream = IsStandardStreamName(name);
  HANDLE t = stream ? ::GetStdHandle(STD_OUTPUT_HANDLE) : OpenForQuery(name);
  if (t == INVALID_HANDLE_VALUE || t == nullptr) return false;
  const bool ok = ::GetFileInformationByHandle(t, &target) && ::GetFileInformationByHandle(Win(h), &open);
  if (!stream) ::CloseHandle(t);
  return ok && target.dwVolumeSerialNumber == open.dwVolumeSerialNumber &&
         target.nFileIndexHigh == open.nFileIndexHigh && target.nFileIndexLow == open.nFileIndexLow;
}

bool OpensAsItStands(const std::string& name) {
  if (IsStandardStreamName(name) || IsDeviceName(name)) return true;
  HANDLE h = OpenForQuery(name);
  if (h == INVALID_HANDLE_VALUE) return false;
  const DWORD type = ::GetFileType(h);
  ::CloseHandle(h);
  return type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
}

bool SameFile(const std::string& input, const std::string& output) {
  // Files are the same when their volume serial numbers and file indexes are, whatever their names.
  BY_HANDLE_FILE_INFORMATION info[2];
  const std::string* names[2] = {&input, &output};
  for (int i = 0; i < 2; ++i) {
    const bool stream = IsStandardStreamName(*names[i]);
    HANDLE h = stream ? StandardHandle(i == 1) : OpenForQuery(*names[i]);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
    const bool ok = ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info[i]);
    if (!stream) ::CloseHandle(h);
    if (!ok) return false;
  }
  return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
         info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
}

bool LeadsToStandardOutput(const std::string& name) {
  return IsStandardStreamName(name);
}

bool StandardStreamClosed(bool output) {
  // Windows never gives a standard stream's place to another file: a process started without one has
  // no handle there.
  const HANDLE h = StandardHandle(output);
  return h == nullptr || h == INVALID_HANDLE_VALUE;
}

bool StandardOutputIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

std::string ErrorText(ErrorCode code) {
  char buffer[256];
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr,
      code, 0, buffer, sizeof buffer, nullptr);
  return std::string(buffer, n);
}

void* AllocateBlock(std::size_t size) {
  if (seam::Injected(seam::Call::Allocate)) return nullptr;
  return std::malloc(size);
}

void FreeBlock(void* block) noexcept {
  std::free(block);
}

ErrorCode WriteConsoleLine(std::string_view text) {
  if (const ErrorCode injected = seam::Injected(seam::Call::ConsoleLine)) return injected;
  if (console == 0) return kOk;
  std::string line(text);
  line += "\r\n";
  std::uint32_t done = 0;
  return WriteFully(::GetStdHandle(console), line.data(), static_cast<std::uint32_t>(line.size()), &done);
}

void MoveConsoleOffStandardOutput() {
  // Standard error that is the very file standard output is (2>&1 into a file or pipe) takes nothing.
  BY_HANDLE_FILE_INFORMATION out, err;
  DWORD mode = 0;
  const HANDLE o = ::GetStdHandle(STD_OUTPUT_HANDLE), e = ::GetStdHandle(STD_ERROR_HANDLE);
  const bool shared = o == e && ::GetConsoleMode(e, &mode) == 0;
  const bool sameDiskFile = ::GetFileType(o) == FILE_TYPE_DISK && ::GetFileType(e) == FILE_TYPE_DISK &&
                            ::GetFileInformationByHandle(o, &out) && ::GetFileInformationByHandle(e, &err) &&
                            out.dwVolumeSerialNumber == err.dwVolumeSerialNumber &&
                            out.nFileIndexHigh == err.nFileIndexHigh &&
                            out.nFileIndexLow == err.nFileIndexLow;
  console = shared || sameDiskFile ? 0 : STD_ERROR_HANDLE;
}

bool StandardErrorIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void WriteStandardError(std::string_view text) {
  std::uint32_t done = 0;
  WriteFully(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<std::uint32_t>(text.size()), &done);
}

std::uint32_t ProcessorCount() {
  DWORD_PTR process = 0, system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0) return 1;
  std::uint32_t n = 0;
  for (; process != 0; process &= process - 1) ++n;
  return n;
}

double MonotonicSeconds() {
  LARGE_INTEGER frequency, now;
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

Separators LocaleSeparators() {
  Separators s;
  char buffer[8];
  // A length of 2 is one character and its terminating zero.
  if (::GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buffer, sizeof buffer) == 2)
    s.decimal = buffer[0];
  if (::GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIME, buffer, sizeof buffer) == 2) s.time = buffer[0];
  return s;
}

std::vector<std::string> StartProcess(int, char**) {
  return SplitCommandLine(::GetCommandLineA());
}

}  // namespace os
