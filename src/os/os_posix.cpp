// The platform layer on Linux: POSIX calls, errno codes and strerror texts.
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "os/os.h"

namespace os {
namespace {

thread_local std::uint32_t lastError = 0;

bool Fail(int code) {
  lastError = static_cast<std::uint32_t>(code);
  return false;
}

Handle FailOpen(int code) {
  Fail(code);
  return kNoFile;
}

bool Injected(seam::Call call) {
  std::uint32_t code = 0;
  if (!seam::Fails(call, &code)) return false;
  lastError = code;
  return true;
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
namespace share {
constexpr off_t kBase = 0x7fffffff00000000;
constexpr off_t kHasRead = kBase + 1, kHasWrite = kBase + 2, kDeniesRead = kBase + 3,
                kDeniesWrite = kBase + 4, kOpen = kBase + 5;

bool HeldByOther(int fd, off_t byte) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = byte;
  probe.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

bool Hold(int fd, off_t byte) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

class Gate {
 public:
  explicit Gate(int fd) : fd_(fd) {
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~Gate() { flock(fd_, LOCK_UN); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

 private:
  int fd_;
};

// False, with the sharing-violation code, when another handle's access or share mode forbids this one.
bool Take(int fd, bool read, bool write, bool shareRead, bool shareWrite) {
  Gate gate(fd);
  if ((read && HeldByOther(fd, kDeniesRead)) || (write && HeldByOther(fd, kDeniesWrite)) ||
      (!shareRead && HeldByOther(fd, kHasRead)) || (!shareWrite && HeldByOther(fd, kHasWrite)))
    return Fail(EBUSY);
  bool ok = Hold(fd, kOpen) && (!read || Hold(fd, kHasRead)) && (!write || Hold(fd, kHasWrite)) &&
            (shareRead || Hold(fd, kDeniesRead)) && (shareWrite || Hold(fd, kDeniesWrite));
  return ok || Fail(errno);
}
}  // namespace share

bool WriteFully(int fd, const void* buffer, std::uint32_t count, std::uint32_t* done) {
  const auto* p = static_cast<const char*>(buffer);
  while (*done < count) {
    ssize_t n = write(fd, p + *done, count - *done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errno);
    if (n == 0) return Fail(EIO);
    *done += static_cast<std::uint32_t>(n);
  }
  return true;
}

}  // namespace

Handle CreateFile(const std::string& name, std::uint32_t access, std::uint32_t share,
                  std::uint32_t disposition, std::uint32_t /*flags*/) {
  if (Injected(seam::Call::CreateFile)) return kNoFile;
  const char* path = PathOf(name);
  const bool read = access & kGenericRead, write = access & kGenericWrite;
  // Write access opens for reading too, so that the share locks (read locks) can be taken.
  int mode = write ? O_RDWR : O_RDONLY;
  int fd = -1;
  if (disposition == kCreateNew) {
    fd = open(path, mode | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
      // Devices are opened as they stand, as Windows opens its devices; a directory is no file.
      struct stat st {};
      const bool exists = stat(path, &st) == 0;
      if (exists && S_ISDIR(st.st_mode)) return FailOpen(EISDIR);
      if (!exists || !IsDeviceMode(st.st_mode)) return FailOpen(EEXIST);
      fd = open(path, mode | O_CLOEXEC);
    }
  } else if (disposition == kOpenExisting) {
    fd = open(path, mode | O_CLOEXEC);
  } else {
    return FailOpen(EINVAL);
  }
  if (fd < 0) return FailOpen(errno);

  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int code = S_ISDIR(st.st_mode) ? EISDIR : errno;
    close(fd);
    return FailOpen(code);
  }
  if (S_ISREG(st.st_mode) && !share::Take(fd, read, write, share & kFileShareRead, share & kFileShareWrite)) {
    close(fd);
    return kNoFile;
  }
  return FromFd(fd);
}

bool ReadFile(Handle h, void* buffer, std::uint32_t count, std::uint32_t* done) {
  *done = 0;
  if (Injected(seam::Call::ReadFile)) return false;
  auto* p = static_cast<char*>(buffer);
  while (*done < count) {
    ssize_t n = read(Fd(h), p + *done, count - *done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errno);
    if (n == 0) break;
    *done += static_cast<std::uint32_t>(n);
  }
  return true;
}

bool WriteFile(Handle h, const void* buffer, std::uint32_t count, std::uint32_t* done) {
  *done = 0;
  if (Injected(seam::Call::WriteFile)) return false;
  return WriteFully(Fd(h), buffer, count, done);
}

bool SetFilePointer(Handle h, std::int64_t offset, std::int64_t* newPosition) {
  if (Injected(seam::Call::SetFilePointer)) return false;
  off_t at = lseek(Fd(h), static_cast<off_t>(offset), SEEK_SET);
  if (at < 0) return Fail(errno);
  *newPosition = at;
  return true;
}

bool GetFileSize(Handle h, std::int64_t* size) {
  if (Injected(seam::Call::GetFileSize)) return false;
  struct stat st {};
  if (fstat(Fd(h), &st) != 0) return Fail(errno);
  *size = st.st_size;
  return true;
}

bool SetEndOfFile(Handle h) {
  off_t at = lseek(Fd(h), 0, SEEK_CUR);
  if (at < 0) return Fail(errno);
  return ftruncate(Fd(h), at) == 0 || Fail(errno);
}

bool CloseHandle(Handle h) {
  // close(2) releases the descriptor whatever it reports, so an injected failure releases it too.
  const bool injected = Injected(seam::Call::CloseHandle);
  if (close(Fd(h)) != 0 && !injected) return Fail(errno);
  return !injected;
}

bool DeleteFile(const std::string& name) {
  if (Injected(seam::Call::DeleteFile)) return false;
  const char* path = PathOf(name);
  struct stat st {};
  if (lstat(path, &st) != 0) return Fail(errno);
  if (S_ISDIR(st.st_mode)) return Fail(EISDIR);
  if (IsDeviceMode(st.st_mode)) return Fail(EPERM);
  if (S_ISREG(st.st_mode)) {
    // No handle of this layer allows deletion: refuse while one is open.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      bool ok;
      {
        share::Gate gate(fd);
        ok = share::HeldByOther(fd, share::kOpen) ? Fail(EBUSY) : (unlink(path) == 0 || Fail(errno));
      }
      close(fd);
      return ok;
    }
  }
  return unlink(path) == 0 || Fail(errno);
}

bool FileExists(const std::string& name) {
  const char* path = PathOf(name);
  struct stat st {};
  if (lstat(path, &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    return !(stat(path, &target) == 0 && S_ISDIR(target.st_mode));
  }
  return !S_ISDIR(st.st_mode);
}

bool IsDevice(const std::string& name) {
  struct stat st {};
  return lstat(PathOf(name), &st) == 0 && IsDeviceMode(st.st_mode);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return stat(PathOf(a), &sa) == 0 && stat(PathOf(b), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::uint32_t LastError() {
  return lastError;
}

std::string ErrorText(std::uint32_t code) {
  return strerror(static_cast<int>(code));
}

bool WriteConsoleLine(std::string_view text) {
  if (Injected(seam::Call::ConsoleLine)) return false;
  std::string line(text);
  line += "\r\n";
  std::uint32_t done = 0;
  return WriteFully(STDOUT_FILENO, line.data(), static_cast<std::uint32_t>(line.size()), &done);
}

bool StandardErrorIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

void WriteStandardError(std::string_view text) {
  std::uint32_t done = 0;
  WriteFully(STDERR_FILENO, text.data(), static_cast<std::uint32_t>(text.size()), &done);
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
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace os
