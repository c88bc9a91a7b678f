// The platform layer on Linux: POSIX calls, errno codes and strerror texts.
#include <fcntl.h>
#include <langinfo.h>
#include <linux/fs.h>
#include <locale.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "os/os.h"

namespace os {
namespace {

ErrorCode Code(int error) {
  return static_cast<ErrorCode>(error);
}

// Handles are descriptors plus one, so that descriptor 0 is a valid handle and 0 stays "no file".
int Fd(Handle h) {
  return static_cast<int>(h) - 1;
}
Handle FromFd(int fd) {
  return static_cast<Handle>(fd) + 1;
}

const char* PathOf(const std::string& name) {
  return IsNullDeviceName(name) ? "/dev/null" : name.c_str();
}

bool IsDeviceMode(mode_t m) {
  return S_ISCHR(m) || S_ISBLK(m) || S_ISFIFO(m) || S_ISSOCK(m);
}

// Windows' share rules, kept between open file descriptions with OFD locks, which conflict between
// descriptions in one process as between processes. Each handle holds a shared lock on one byte for
// each access it has and each access it denies to others, and on the "open" byte that denies deletion.
// A short flock on the description serialises the check of other handles' bytes with the taking of
// its own.
//
// The rules bind the handles of this layer to each other, never other programs: only a lock on exactly
// one of these bytes is a mark of ours; a wider lock (a whole-file lockf or fcntl lock) denies nothing,
// and where one keeps a mark from being taken, the handle goes on unmarked. Another program's flock
// makes nobody wait: the gate is given up after a short while.
namespace share {
constexpr off_t kBase = 0x7fffffff00000000;
constexpr off_t kHasRead = kBase + 1, kHasWrite = kBase + 2, kDeniesRead = kBase + 3,
                kDeniesWrite = kBase + 4, kOpen = kBase + 5, kEnd = kBase + 6;

bool HeldByOther(int fd, off_t byte) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = byte;
  probe.l_len = 1;
  // The kernel merges a handle's neighbouring marks into one range: a mark of ours lies within them.
  return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_start >= kBase &&
         probe.l_len > 0 && probe.l_start + probe.l_len <= kEnd;
}

// Marks the handle; a conflicting lock of another program leaves it unmarked.
void Hold(int fd, off_t byte) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  fcntl(fd, F_OFD_SETLK, &lock);
}

class Gate {
 public:
  // Handles of this layer hold the gate for a few system calls; one that stays shut for this long is
  // another program's lock, and the check goes on without the gate.
  static constexpr int kTries = 100;
  static constexpr long kPauseNs = 1000000;

  explicit Gate(int fd) : fd_(fd) {
    for (int i = 0; i < kTries; ++i) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      const timespec pause{0, kPauseNs};
      nanosleep(&pause, nullptr);
    }
  }
  ~Gate() {
    if (held_) flock(fd_, LOCK_UN);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

 private:
  int fd_;
  bool held_ = false;
};

// The sharing-violation code when another handle's access or share mode forbids this one.
ErrorCode Take(int fd, bool read, bool write, bool shareRead, bool shareWrite) {
  Gate gate(fd);
  if ((read && HeldByOther(fd, kDeniesRead)) || (write && HeldByOther(fd, kDeniesWrite)) ||
      (!shareRead && HeldByOther(fd, kHasRead)) || (!shareWrite && HeldByOther(fd, kHasWrite)))
    return Code(EBUSY);
  Hold(fd, kOpen);
  if (read) Hold(fd, kHasRead);
  if (write) Hold(fd, kHasWrite);
  if (!shareRead) Hold(fd, kDeniesRead);
  if (!shareWrite) Hold(fd, kDeniesWrite);
  return kOk;
}
// The gate of a folder: deletions in it, and creations by name that have yet to take their marks, pass
// one at a time.
class FolderGate {
 public:
  explicit FolderGate(const std::string& folder)
      : fd_(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), gate_(fd_) {}
  ~FolderGate() {
    if (fd_ >= 0) close(fd_);
  }
  FolderGate(const FolderGate&) = delete;
  FolderGate& operator=(const FolderGate&) = delete;

 private:
  int fd_;
  Gate gate_;
};
}  // namespace share

// The folder of a process's open files: /proc/<pid>/fd or /proc/<pid>/task/<tid>/fd, as realpath
// gives it (/dev/fd, /proc/self/fd and /dev/stdout lead there).
bool IsOpenFilesFolder(std::string_view dir) {
  auto digits = [&dir](std::size_t& at) {
    const std::size_t from = at;
    while (at < dir.size() && dir[at] >= '0' && dir[at] <= '9') ++at;
    return at > from;
  };
  if (dir.substr(0, 6) != "/proc/") return false;
  std::size_t at = 6;
  if (!digits(at)) return false;
  if (dir.substr(at, 6) == "/task/") {
    at += 6;
    if (!digits(at)) return false;
  }
  return dir.substr(at) == "/fd";
}

std::string RealFolder(const std::string& dir) {
  char resolved[PATH_MAX];
  return realpath(dir.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// Where console lines go: standard output, standard error, or nowhere (-1).
int console = STDOUT_FILENO;

// The standard streams the process was started without (descriptors 0, 1, 2).
bool closedAtStart[3] = {false, false, false};

bool SameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What `name` leads to; "-" is the standard stream `fd`.
bool StatOf(const std::string& name, int fd, struct stat* st) {
  return IsStandardStreamName(name) ? fstat(fd, st) == 0 : stat(PathOf(name), st) == 0;
}

// The folder a path is in, for a file made there without a name.
std::string FolderOf(const char* path) {
  const std::string p(path);
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

// Creates a new file by name: -1 (errno set) when the name exists; a directory is no file.
int CreateNamed(const std::string& name, const char* path, int mode) {
  const int fd = open(path, mode | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  struct stat target {};
  if (fd < 0 && errno == EEXIST && stat(path, &target) == 0 && S_ISDIR(target.st_mode)) errno = EISDIR;
  if (fd >= 0) seam::Created(name);
  return fd;
}

// Gives the unnamed file `fd` its name; 0, or the errno of the failure (EEXIST when the name exists,
// EISDIR when a directory has it).
int LinkIn(int fd, const char* path) {
  int error = linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0 ? 0 : errno;
  if (error == EPERM || error == ENOENT || error == EINVAL) {
    // Without the privilege to link a descriptor, its name under /proc serves.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    error = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }
  struct stat target {};
  return error == EEXIST && stat(path, &target) == 0 && S_ISDIR(target.st_mode) ? EISDIR : error;
}

ErrorCode WriteFully(int fd, const void* buffer, std::uint32_t count, std::uint32_t* done) {
  const auto* p = static_cast<const char*>(buffer);
  while (*done < count) {
    ssize_t n = write(fd, p + *done, count - *done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Code(errno);
    if (n == 0) return Code(EIO);
    *done += static_cast<std::uint32_t>(n);
  }
  return kOk;
}

}  // namespace

ErrorCode Open(const std::string& name, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
               std::uint32_t /*flags*/, Handle* handle) {
  *handle = kNoFile;
  if (const ErrorCode injected = seam::Injected(seam::Call::Open)) return injected;
  if (disposition != kCreateNew && disposition != kOpenExisting) return Code(EINVAL);
  const bool read = access & kGenericRead, write = access & kGenericWrite;
  const bool stream = IsStandardStreamName(name);
  // A file that opens as it stands is truncated only once the checks below have let it be written.
  const bool standing = disposition == kCreateNew && !stream && OpensAsItStands(name);
  const char* path = PathOf(name);
  bool unnamed = false;
  std::optional<share::FolderGate> folder;
  int fd = -1;
  if (stream) {
    if (closedAtStart[disposition == kCreateNew ? STDOUT_FILENO : STDIN_FILENO]) return Code(EBADF);
    // The stream as the shell set it up, at its position: a copy of the descriptor, never reopened.
    fd = fcntl(disposition == kCreateNew ? STDOUT_FILENO : STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  } else {
    // Write access opens a file for reading too, so that the share locks (read locks) can be taken. A
    // device or FIFO is opened for writing only: a FIFO this process could read would never see its
    // reader leave.
    struct stat target {};
    const bool regular = stat(path, &target) != 0 || S_ISREG(target.st_mode);
    const int mode = !write ? O_RDONLY : regular ? O_RDWR : O_WRONLY;
    if (disposition == kOpenExisting || standing) {
      fd = open(path, mode | O_CLOEXEC);
    } else {
      // A new file is made without a name, marked, and only then linked in under its name: no other
      // run can find it unmarked and delete it. Where the file system makes no unnamed files, it is
      // created by name and marked behind its folder's gate, which deletions pass too.
      fd = open(FolderOf(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
      unnamed = fd >= 0;
      if (!unnamed) {
        folder.emplace(FolderOf(path));
        fd = CreateNamed(name, path, mode);
      }
    }
  }
  if (fd < 0) return Code(errno);

  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const ErrorCode code = S_ISDIR(st.st_mode) ? Code(EISDIR) : Code(errno);
    close(fd);
    return code;
  }
  if (S_ISREG(st.st_mode)) {
    if (const ErrorCode refused =
            share::Take(fd, read, write, share & kFileShareRead, share & kFileShareWrite)) {
      close(fd);
      return refused;
    }
  }
  int failure = 0;
  if (unnamed) {
    failure = LinkIn(fd, path);
    if (failure == 0) seam::Created(name);
  } else if (standing && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
    failure = errno;
  }
  if (failure != 0) {
    close(fd);
    return Code(failure);
  }
  *handle = FromFd(fd);
  return kOk;
}

ErrorCode Read(Handle h, void* buffer, std::uint32_t count, std::uint32_t* done) {
  *done = 0;
  if (const ErrorCode injected = seam::Injected(seam::Call::Read)) return injected;
  auto* p = static_cast<char*>(buffer);
  while (*done < count) {
    ssize_t n = read(Fd(h), p + *done, count - *done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Code(errno);
    if (n == 0) break;
    *done += static_cast<std::uint32_t>(n);
  }
  return kOk;
}

ErrorCode ReadAt(Handle h, std::int64_t offset, void* buffer, std::uint32_t count, std::uint32_t* done) {
  *done = 0;
  if (const ErrorCode injected = seam::Injected(seam::Call::Read)) return injected;
  auto* p = static_cast<char*>(buffer);
  while (*done < count) {
    ssize_t n = pread(Fd(h), p + *done, count - *done, static_cast<off_t>(offset + *done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Code(errno);
    if (n == 0) break;
    *done += static_cast<std::uint32_t>(n);
  }
  return kOk;
}

ErrorCode Write(Handle h, const void* buffer, std::uint32_t count, std::uint32_t* done) {
  *done = 0;
  if (const ErrorCode injected = seam::Injected(seam::Call::Write)) return injected;
  return WriteFully(Fd(h), buffer, count, done);
}

ErrorCode Seek(Handle h, std::int64_t offset, std::int64_t* newPosition) {
  if (const ErrorCode injected = seam::Injected(seam::Call::Seek)) return injected;
  off_t at = lseek(Fd(h), static_cast<off_t>(offset), SEEK_SET);
  if (at < 0) return Code(errno);
  *newPosition = at;
  return kOk;
}

std::int64_t CurrentPosition(Handle h) {
  const off_t at = lseek(Fd(h), 0, SEEK_CUR);
  return at < 0 ? 0 : at;
}

ErrorCode GetSize(Handle h, std::int64_t* size) {
  if (const ErrorCode injected = seam::Injected(seam::Call::GetSize)) return injected;
  struct stat st {};
  if (fstat(Fd(h), &st) != 0) return Code(errno);
  if (S_ISBLK(st.st_mode)) {
    // A block device's size is its capacity, which only the device itself tells.
    std::uint64_t capacity = 0;
    if (ioctl(Fd(h), BLKGETSIZE64, &capacity) != 0) return Code(errno);
    *size = static_cast<std::int64_t>(capacity);
    return kOk;
  }
  *size = st.st_size;
  return kOk;
}

ErrorCode SetEnd(Handle h) {
  off_t at = lseek(Fd(h), 0, SEEK_CUR);
  if (at < 0) return Code(errno);
  return ftruncate(Fd(h), at) == 0 ? kOk : Code(errno);
}

ErrorCode Close(Handle h) {
  // close(2) releases the descriptor whatever it reports, so an injected failure releases it too.
  const ErrorCode injected = seam::Injected(seam::Call::Close);
  const ErrorCode closed = close(Fd(h)) == 0 ? kOk : Code(errno);
  return injected ? injected : closed;
}

bool IsStream(Handle h) {
  struct stat st {};
  if (fstat(Fd(h), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return !S_ISBLK(st.st_mode);
  const int flags = fcntl(Fd(h), F_GETFL);
  return flags != -1 && (flags & O_APPEND);  // every write lands at the end: nothing can be rewritten
}

ErrorCode Remove(const std::string& name) {
  if (const ErrorCode injected = seam::Injected(seam::Call::Remove)) return injected;
  const char* path = PathOf(name);
  struct stat st {};
  if (lstat(path, &st) != 0) return Code(errno);
  if (S_ISDIR(st.st_mode)) return Code(EISDIR);
  if (IsDeviceMode(st.st_mode)) return Code(EPERM);
  if (S_ISREG(st.st_mode)) {
    // No handle of this layer allows deletion: refuse while one is open.
    const share::FolderGate folder(FolderOf(path));
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ErrorCode code;
      {
        share::Gate gate(fd);
        code = share::HeldByOther(fd, share::kOpen) ? Code(EBUSY) : unlink(path) == 0 ? kOk : Code(errno);
      }
      close(fd);
      return code;
    }
  }
  return unlink(path) == 0 ? kOk : Code(errno);
}

bool FileExists(const std::string& name) {
  if (IsStandardStreamName(name)) return true;
  struct stat st {};
  return stat(PathOf(name), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool NameTaken(const std::string& name) {
  // A file, or a link that leads to no directory: one that leads nowhere too.
  struct stat st {};
  const char* path = PathOf(name);
  return FileExists(name) || (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && stat(path, &st) != 0);
}

bool NameTooLong(const std::string& name) {
  struct stat st {};
  return lstat(PathOf(name), &st) != 0 && errno == ENAMETOOLONG;
}

bool LeadsToOpenFile(const std::string& name, Handle h) {
  struct stat target {
  }, open{};
  return StatOf(name, STDOUT_FILENO, &target) && fstat(Fd(h), &open) == 0 && SameEntry(target, open);
}

bool OpensAsItStands(const std::string& name) {
  // Follows the name link by link: each step's folder is resolved, so that /dev/fd and /proc/self are
  // seen for what they are, and the last entry is looked at without following it.
  if (IsStandardStreamName(name)) return true;
  std::string path = PathOf(name);
  for (int hops = 0; hops < 40; ++hops) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string entry = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string realDir = RealFolder(dir);
    if (realDir.empty()) return false;
    if (IsOpenFilesFolder(realDir)) return true;
    const std::string full = (realDir == "/" ? "" : realDir) + "/" + entry;
    struct stat st {};
    if (lstat(full.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) return IsDeviceMode(st.st_mode);
    char target[PATH_MAX];
    const ssize_t n = readlink(full.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    const std::string link(target, static_cast<std::size_t>(n));
    path = link[0] == '/' ? link : realDir + "/" + link;
  }
  return false;
}

Sameness SameFile(const std::string& input, const std::string& output) {
  struct stat in {
  }, out{};
  if (!StatOf(input, STDIN_FILENO, &in) || !StatOf(output, STDOUT_FILENO, &out)) return Sameness::Different;
  // A standard stream is the same file only as a regular file: a terminal is input and output at once.
  if ((IsStandardStreamName(input) || IsStandardStreamName(output)) && !S_ISREG(in.st_mode))
    return Sameness::Different;
  return SameEntry(in, out) ? Sameness::Same : Sameness::Different;
}

bool LeadsToStandardOutput(const std::string& name) {
  if (IsStandardStreamName(name)) return true;
  struct stat target {
  }, out{}, null{};
  if (!OpensAsItStands(name) || stat(PathOf(name), &target) != 0 || fstat(STDOUT_FILENO, &out) != 0)
    return false;
  return SameEntry(target, out) && !(stat("/dev/null", &null) == 0 && SameEntry(target, null));
}

bool StandardOutputIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

bool StandardStreamClosed(bool output) {
  return closedAtStart[output ? STDOUT_FILENO : STDIN_FILENO];
}

std::string ErrorText(ErrorCode code) {
  return strerror(static_cast<int>(code));
}

void* AllocateBlock(std::size_t size) {
  if (seam::Injected(seam::Call::Allocate)) return nullptr;
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (size < kHugePage) return std::malloc(size);
  if (size > SIZE_MAX - kHugePage) return nullptr;
  const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* block = std::aligned_alloc(kHugePage, rounded);
  if (block != nullptr) madvise(block, rounded, MADV_HUGEPAGE);  // a wish: without it, plain pages
  return block;
}

void FreeBlock(void* block) noexcept {
  std::free(block);
}

ErrorCode WriteConsoleLine(std::string_view text) {
  if (const ErrorCode injected = seam::Injected(seam::Call::ConsoleLine)) return injected;
  if (console < 0) return kOk;
  std::string line(text);
  line += "\r\n";
  std::uint32_t done = 0;
  return WriteFully(console, line.data(), static_cast<std::uint32_t>(line.size()), &done);
}

void MoveConsoleOffStandardOutput() {
  struct stat out {
  }, err{};
  const bool shared = fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
                      SameEntry(out, err) && isatty(STDERR_FILENO) != 1;
  console = shared ? -1 : STDERR_FILENO;
}

bool StandardErrorIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

void WriteStandardError(std::string_view text) {
  std::uint32_t done = 0;
  WriteFully(STDERR_FILENO, text.data(), static_cast<std::uint32_t>(text.size()), &done);
}

std::uint32_t ProcessorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::uint32_t>(std::max(CPU_COUNT(&set), 1));
}

double MonotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Separators LocaleSeparators() {
  Separators s;
  locale_t loc = newlocale(LC_NUMERIC_MASK | LC_TIME_MASK, "", nullptr);
  if (loc == nullptr) return s;
  const char* radix = nl_langinfo_l(RADIXCHAR, loc);
  if (radix != nullptr && radix[0] != '\0' && radix[1] == '\0') s.decimal = radix[0];
  // The separator is what stands between the hour and the minute of the locale's time format.
  const char* timeFormat = nl_langinfo_l(T_FMT, loc);
  std::string_view format = timeFormat ? timeFormat : "";
  std::size_t hour = format.find_first_of("HIkl");
  if (hour != std::string_view::npos && hour > 0 && format[hour - 1] == '%') {
    std::size_t minute = format.find("%M", hour);
    if (minute == hour + 2) s.time = format[hour + 1];
  }
  freelocale(loc);
  return s;
}

std::vector<std::string> StartProcess(int argc, char** argv) {
  // A console line that cannot be written must be an error we report, not a silent death.
  signal(SIGPIPE, SIG_IGN);
  // A standard stream the process was started without gets a descriptor that can neither be read nor
  // written (the root folder, as a path only): otherwise the first file opened would take its number,
  // and "-" or a console line would reach that file.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closedAtStart[fd] = true;
    const int stand = open("/", O_PATH | O_DIRECTORY);
    if (stand >= 0 && stand != fd) {
      dup2(stand, fd);
      close(stand);
    }
  }
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace os
