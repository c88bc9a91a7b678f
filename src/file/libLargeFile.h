// TLargeFile: one operating-system file handle with the file's name and 64-bit size and position
// counts. Its owner moves the file data through Read, ReadExactly and Write, which keep Position where
// the handle stands and Size at least as far as anything written; it does no buffering of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "os/os.h"

class TLargeFile {
 public:
  TLargeFile() = default;
  virtual ~TLargeFile();  // closes a file still open
  TLargeFile(const TLargeFile&) = delete;
  TLargeFile& operator=(const TLargeFile&) = delete;

  // The common opener: the last four arguments mean what they mean to CreateFileA.
  void OpenFile(const std::string& name, std::uint32_t disposition, std::uint32_t access, std::uint32_t share,
                std::uint32_t flags);
  // Opens an existing file for reading; others may read and write it. "-" is standard input, with
  // Position where it stands.
  void Open(const std::string& name, std::uint32_t flags, std::int64_t startOffset);
  // Removes an older file of that name, then creates it for reading and writing; others may only read.
  // "-" is standard output, taken as it stands, with Position where it stands.
  void CreateNew(const std::string& name, std::uint32_t flags);
  // Never raises; returns what the system reported on closing (on some file systems that is where a
  // failed earlier write shows). The handle is released either way.
  os::ErrorCode Close() noexcept;
  std::int64_t Seek(std::int64_t offset);
  std::int64_t GetSize() const;
  // Writes `count` bytes at `offset` over bytes written before (a container's header, written last) and
  // raises Error("Header could not be written in place in " + where) unless they landed there: a file
  // that takes every write at its end (opened to append where the system did not show it) puts them
  // after the data, and the container is then not complete. Position ends after the bytes.
  void WriteInPlace(std::int64_t offset, const void* bytes, std::uint32_t count, const char* where);

  // Reads up to `count` bytes where the handle stands: fewer only where the file ends (a pipe: where its
  // writers have closed it).
  std::uint32_t Read(void* buffer, std::uint32_t count);
  // Reads exactly `count` bytes, or raises "Short read in " + `where` (a file that shrank while open)
  // rather than leave stale bytes.
  void ReadExactly(void* buffer, std::uint32_t count, const char* where);
  // The same at `offset`, in a file that can be read again (no Stream), leaving Position alone: readers
  // of one file at different places share no cursor.
  void ReadExactlyAt(std::int64_t offset, void* buffer, std::uint32_t count, const char* where);
  // Writes all `count` bytes or raises; Size follows Position past the old end.
  void Write(const void* buffer, std::uint32_t count, const char* where);

  os::Handle Handle = os::kNoFile;
  std::string FileName;
  std::int64_t TruncateMark = 0;  // when above 0 at Close, the file is ended at the handle's position
  std::int64_t Size = 0;
  std::int64_t Position = 0;
  std::unique_ptr<std::uint8_t[]> WorkBuffer;
  // A pipe, FIFO or character device: its size means nothing, and it cannot be revisited.
  bool Stream = false;

 private:
  std::int64_t StartOf(const std::string& name) const;
};

// The deletion step before a file is created: an existing file (or symbolic link) of that name is
// deleted; the null device, names that open as they stand (devices, pipes, open files), directories
// and absent names are left alone. False when the file exists and cannot be deleted.
bool DeleteOlderFile(const std::string& name);
