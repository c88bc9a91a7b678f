// The platform layer on Windows: the real Windows API, nothing emulated.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <winternl.h>

#include <array>
#include <cstdlib>
#include <cstring>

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

// A name in the process's code page (UTF-8 under the programs' manifest) as the system's own UTF-16, as
// the ...A functions would convert it. The names go to the ...W functions, which alone take paths
// longer than 260 characters where the system allows them.
std::wstring Wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), n);
  return wide;
}

// The longest path the system takes in any form, in UTF-16 units.
constexpr std::size_t kLongestPath = 32767;

// The full path of a name, of any length (GetFullPathNameW is a computation on the name alone); empty
// where none can be made.
std::wstring FullPath(const std::wstring& name) {
  const DWORD size = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (size == 0) return {};
  std::wstring full(size, L'\0');
  const DWORD n = ::GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
  if (n == 0 || n >= size) return {};
  full.resize(n);
  return full;
}

// A full path in the extended-length form (\\?\), which the system never holds to MAX_PATH.
std::wstring Extended(const std::wstring& full) {
  if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

bool Exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// True when the system will not take `path` as it is written, for its length alone: it says so, or the
// path is longer than any the system takes, or it is at least MAX_PATH long and cannot be found while
// its extended-length form finds it (Windows before version 1607, or without long paths enabled).
bool RefusedForLength(const std::wstring& path) {
  if (Exists(path)) return false;
  if (::GetLastError() == ERROR_FILENAME_EXCED_RANGE) return true;
  const std::wstring full = FullPath(path);
  if (full.size() > kLongestPath) return true;
  return full.size() >= MAX_PATH && Exists(Extended(full));
}

// The folder of a full path ("" for a root).
std::wstring FolderOf(const std::wstring& full) {
  const std::size_t slash = full.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : full.substr(0, slash);
}

// Where console lines go: STD_OUTPUT_HANDLE, STD_ERROR_HANDLE, or nowhere (0).
DWORD console = STD_OUTPUT_HANDLE;

// The process's standard input, or its standard output.
HANDLE StandardHandle(bool output) {
  return ::GetStdHandle(output ? STD_OUTPUT_HANDLE : STD_INPUT_HANDLE);
}

// Opens a name only to look at what it is: no access, so no share rule stands in the way.
HANDLE OpenForQuery(const std::string& name) {
  return ::CreateFileW(Wide(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// A function of a system DLL that older Windows versions lack (or that only ntdll exports), looked up
// at run time: the programs import nothing but KERNEL32.dll and msvcrt.dll. Null where there is none.
template <class Function>
Function SystemFunction(const char* dll, const char* name) {
  const HMODULE module = ::GetModuleHandleA(dll);
  if (module == nullptr) return nullptr;
  // Through the one function type that converts to every other without a warning.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

// NtQueryInformationFile, true where it answered: the file system's own answers, which need no access
// right and work on every handle of a file.
bool QueryFile(HANDLE h, FILE_INFORMATION_CLASS what, void* answer, ULONG size) {
  using Query = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
  static const Query query = SystemFunction<Query>("ntdll.dll", "NtQueryInformationFile");
  IO_STATUS_BLOCK status{};
  return query != nullptr && query(h, &status, answer, size, what) >= 0;
}

// The access the handle was granted (0 when the system does not say).
ACCESS_MASK GrantedAccess(HANDLE h) {
  ACCESS_MASK access = 0;
  return QueryFile(h, FileAccessInformation, &access, sizeof access) ? access : 0;
}

// A handle that may only append: Windows puts every write at the end of the file, whatever the position.
bool AppendsOnly(HANDLE h) {
  const ACCESS_MASK access = GrantedAccess(h);
  return (access & FILE_APPEND_DATA) != 0 && (access & FILE_WRITE_DATA) == 0;
}

// Where the system says a file is: its volume's serial number and its index on that volume. `volumeKnown`
// is false where the answer has no volume.
struct FileIdentity {
  bool volumeKnown = false;
  std::uint64_t volume = 0;
  std::array<std::uint8_t, 16> index{};
};

// The identities of two files, from the most complete query that answers for both:
// GetFileInformationByHandle (volume and index); then FileIdInfo (Windows 8 and later), which for a
// handle that Wine inherited from a Linux process answers without a volume (0), where the first query
// fails; then the file system's index alone (FileInternalInformation).
bool Identities(HANDLE a, HANDLE b, FileIdentity* ia, FileIdentity* ib) {
  BY_HANDLE_FILE_INFORMATION info[2];
  if (::GetFileInformationByHandle(a, &info[0]) && ::GetFileInformationByHandle(b, &info[1])) {
    for (int i = 0; i < 2; ++i) {
      FileIdentity& id = i == 0 ? *ia : *ib;
      id.volumeKnown = true;
      id.volume = info[i].dwVolumeSerialNumber;
      const std::uint64_t index = (std::uint64_t{info[i].nFileIndexHigh} << 32) | info[i].nFileIndexLow;
      std::memcpy(id.index.data(), &index, sizeof index);
    }
    return true;
  }
  FILE_ID_INFO ids[2];
  if (::GetFileInformationByHandleEx(a, FileIdInfo, &ids[0], sizeof ids[0]) &&
      ::GetFileInformationByHandleEx(b, FileIdInfo, &ids[1], sizeof ids[1])) {
    for (int i = 0; i < 2; ++i) {
      FileIdentity& id = i == 0 ? *ia : *ib;
      id.volumeKnown = ids[i].VolumeSerialNumber != 0;
      id.volume = ids[i].VolumeSerialNumber;
      std::memcpy(id.index.data(), ids[i].FileId.Identifier, id.index.size());
    }
    return true;
  }
  LARGE_INTEGER index[2];
  if (QueryFile(a, FileInternalInformation, &index[0], sizeof index[0]) &&
      QueryFile(b, FileInternalInformation, &index[1], sizeof index[1])) {
    for (int i = 0; i < 2; ++i) {
      FileIdentity& id = i == 0 ? *ia : *ib;
      id.volumeKnown = false;
      std::memcpy(id.index.data(), &index[i].QuadPart, sizeof index[i].QuadPart);
    }
    return true;
  }
  return false;
}

// Two files are one when their indexes and volumes agree, and two when either differs; the same index
// where one of them names no volume may be either.
Sameness Compare(const FileIdentity& x, const FileIdentity& y) {
  if (x.index != y.index) return Sameness::Different;
  if (!x.volumeKnown || !y.volumeKnown) return Sameness::Unknown;
  return x.volume == y.volume ? Sameness::Same : Sameness::Different;
}

Sameness Compare(HANDLE a, HANDLE b) {
  FileIdentity x, y;
  return Identities(a, b, &x, &y) ? Compare(x, y) : Sameness::Unknown;
}

// Whether two handles are one kernel object (a handle and its duplicate), where the system can say
// (CompareObjectHandles, Windows 10 and later).
enum class ObjectVerdict { Same, Different, Unknown };
ObjectVerdict CompareObjects(HANDLE a, HANDLE b) {
  using CompareObjectHandles = BOOL(WINAPI*)(HANDLE, HANDLE);
  static const CompareObjectHandles compare = [] {
    auto found = SystemFunction<CompareObjectHandles>("kernelbase.dll", "CompareObjectHandles");
    return found ? found : SystemFunction<CompareObjectHandles>("kernel32.dll", "CompareObjectHandles");
  }();
  if (compare == nullptr) return ObjectVerdict::Unknown;
  return compare(a, b) ? ObjectVerdict::Same : ObjectVerdict::Different;
}

// Whether writes to the two handles can end up in one stream of data. Unknown counts as one: a line
// that may land in the data must not be written.
bool CarryOneStream(HANDLE a, HANDLE b) {
  if (a == b) return true;
  const ObjectVerdict objects = CompareObjects(a, b);
  if (objects == ObjectVerdict::Same) return true;
  const DWORD type = ::GetFileType(a);
  if (type != ::GetFileType(b)) return false;  // a file, a pipe and a device are never one another
  // Two opens of one file are two objects, so only the file's identity tells. Under Wine each inherited
  // descriptor is an object of its own, even of one file or pipe, and its identity has no volume.
  FileIdentity x, y;
  if (Identities(a, b, &x, &y)) return Compare(x, y) != Sameness::Different;
  // Without an identity: two objects of pipes are two pipes (a pipe cannot be opened twice from one
  // side), whose data never meet; two of a device (a serial port, say) may write to one line.
  return !(type == FILE_TYPE_PIPE && objects == ObjectVerdict::Different);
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
  const std::wstring wide = Wide(name);
  HANDLE h = ::CreateFileW(wide.c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const ErrorCode code = Failure();
    // A path the system refuses for its length is reported as "path not found" where its folder is
    // there after all: the length is the reason, and its own code says so.
    const std::wstring full = code == ERROR_PATH_NOT_FOUND ? FullPath(wide) : std::wstring();
    if (full.size() >= MAX_PATH && Exists(Extended(FolderOf(full)))) return ERROR_FILENAME_EXCED_RANGE;
    return code;
  }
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

ErrorCode ReadAt(Handle h, std::int64_t offset, void* buffer, std::uint32_t count, std::uint32_t* done) {
  *done = 0;
  if (const ErrorCode injected = seam::Injected(seam::Call::Read)) return injected;
  auto* p = static_cast<char*>(buffer);
  while (*done < count) {
    const auto at = static_cast<std::uint64_t>(offset) + *done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    if (!::ReadFile(Win(h), p + *done, count - *done, &n, &where)) {
      const ErrorCode code = Failure();
      if (code == ERROR_HANDLE_EOF) break;  // at or past the end of the file
      return code;
    }
    if (n == 0) break;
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
  return ::GetFileType(Win(h)) != FILE_TYPE_DISK || AppendsOnly(Win(h));
}

ErrorCode Remove(const std::string& name) {
  if (const ErrorCode injected = seam::Injected(seam::Call::Remove)) return injected;
  return ::DeleteFileW(Wide(name).c_str()) ? kOk : Failure();
}

bool FileExists(const std::string& name) {
  if (IsStandardStreamName(name)) return true;
  const DWORD attributes = ::GetFileAttributesW(Wide(name).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  const DWORD reason = GetLastError();
  if (reason == ERROR_FILE_NOT_FOUND || reason == ERROR_PATH_NOT_FOUND || reason == ERROR_INVALID_NAME)
    return false;
  // The attributes cannot be read for another reason (the file is locked, say): the directory decides.
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW(Wide(name).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  ::FindClose(search);
  return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool NameTaken(const std::string& name) {
  return FileExists(name);
}

bool NameTooLong(const std::string& name) {
  if (IsStandardStreamName(name) || IsDeviceName(name)) return false;
  const std::wstring wide = Wide(name);
  if (RefusedForLength(wide)) return true;
  // A name that is not there yet (an output) in a folder that the system refuses for its length.
  const std::wstring folder = FolderOf(FullPath(wide));
  return folder.size() >= MAX_PATH && RefusedForLength(folder);
}

bool LeadsToOpenFile(const std::string& name, Handle h) {
  const bool stream = IsStandardStreamName(name);
  HANDLE t = stream ? ::GetStdHandle(STD_OUTPUT_HANDLE) : OpenForQuery(name);
  if (t == INVALID_HANDLE_VALUE || t == nullptr) return false;
  const bool same = ::GetFileType(t) == FILE_TYPE_DISK && Compare(t, Win(h)) == Sameness::Same;
  if (!stream) ::CloseHandle(t);
  return same;
}

bool OpensAsItStands(const std::string& name) {
  if (IsStandardStreamName(name) || IsDeviceName(name)) return true;
  HANDLE h = OpenForQuery(name);
  if (h == INVALID_HANDLE_VALUE) return false;
  const DWORD type = ::GetFileType(h);
  ::CloseHandle(h);
  return type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
}

Sameness SameFile(const std::string& input, const std::string& output) {
  // Each name as a handle to look at: the standard stream's own, or one opened for the query.
  const std::string* names[2] = {&input, &output};
  HANDLE h[2] = {nullptr, nullptr};
  Sameness verdict = Sameness::Different;
  bool opened = true;
  for (int i = 0; i < 2 && opened; ++i) {
    const bool stream = IsStandardStreamName(*names[i]);
    h[i] = stream ? StandardHandle(i == 1) : OpenForQuery(*names[i]);
    if (h[i] == INVALID_HANDLE_VALUE || h[i] == nullptr) {
      h[i] = nullptr;
      opened = false;
      // A name that leads to nothing is no file to destroy, nor is a device; a file that is there but
      // cannot be looked at may be the other.
      if (!stream && !IsDeviceName(*names[i]) && FileExists(*names[i])) verdict = Sameness::Unknown;
    }
  }
  // Only files can be one another: a pipe or device read and written at once destroys nothing.
  if (opened && ::GetFileType(h[0]) == FILE_TYPE_DISK && ::GetFileType(h[1]) == FILE_TYPE_DISK)
    verdict = Compare(h[0], h[1]);
  for (int i = 0; i < 2; ++i)
    if (h[i] != nullptr && !IsStandardStreamName(*names[i])) ::CloseHandle(h[i]);
  return verdict;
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
  const HANDLE h = ::GetStdHandle(console);
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    // A console shows characters, not bytes: given as UTF-16, a name in any script reads as it was
    // typed, whatever the console's own code page. Files and pipes take the bytes unchanged.
    const std::wstring wide = Wide(line);
    for (std::size_t at = 0; at < wide.size();) {
      DWORD n = 0;
      if (!::WriteConsoleW(h, wide.data() + at, static_cast<DWORD>(wide.size() - at), &n, nullptr))
        return Failure();
      if (n == 0) return ERROR_WRITE_FAULT;
      at += n;
    }
    return kOk;
  }
  std::uint32_t done = 0;
  return WriteFully(h, line.data(), static_cast<std::uint32_t>(line.size()), &done);
}

void MoveConsoleOffStandardOutput() {
  // A person at a console sees both; anywhere else, lines that could land in the data go nowhere.
  DWORD mode = 0;
  const HANDLE o = ::GetStdHandle(STD_OUTPUT_HANDLE), e = ::GetStdHandle(STD_ERROR_HANDLE);
  console = ::GetConsoleMode(e, &mode) != 0 || !CarryOneStream(o, e) ? STD_ERROR_HANDLE : 0;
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
