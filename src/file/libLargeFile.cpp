/*
 * Wraps the calls of the os layer around one handle and turns their error codes into exceptions
 * through CheckOs, except in Close, which hands its code back. Open and CreateNew both go through
 * OpenFile, which lets go of any file held before, and then set the counts afresh. Read, Write and
 * Seek share the handle's cursor and move Position along with it; ReadExactlyAt passes its own
 * offset instead.
 */
#include "libLargeFile.h"

#include "Error.h"

TLargeFile::~TLargeFile() {
  Close();
}

void TLargeFile::OpenFile(const std::string& name, std::uint32_t disposition, std::uint32_t access,
                          std::uint32_t share, std::uint32_t flags) {
  Close();
  os::Handle h = os::kNoFile;
  CheckOs(os::Open(name, access, share, disposition, flags, &h));
  // Set only once the open has succeeded: after a refused one Handle is still kNoFile, and a later
  // Close does nothing.
  Handle = h;
  FileName = name;
  Stream = os::IsStream(h);
}

void TLargeFile::Open(const std::string& name, std::uint32_t flags, std::int64_t startOffset) {
  OpenFile(name, os::kOpenExisting, os::kGenericRead, os::kFileShareRead | os::kFileShareWrite, flags);
  TruncateMark = 0;
  Position = StartOf(name);
  Size = GetSize();
  if (startOffset > 0) Seek(startOffset);
}

void TLargeFile::CreateNew(const std::string& name, std::uint32_t flags) {
  // The older file must go first, since kCreateNew refuses a name that exists.
  if (!DeleteOlderFile(name)) throw Error("Cannot delete file: " + name + " in TLargeFile.CreateNew");
  OpenFile(name, os::kCreateNew, os::kGenericRead | os::kGenericWrite, os::kFileShareRead, flags);
  TruncateMark = 0;
  Position = StartOf(name);
  // Stays 0 even where a standard stream stands further on; the first Write catches up: at
  // Position 100, writing 20 bytes makes Size 120.
  Size = 0;
}

std::int64_t TLargeFile::StartOf(const std::string& name) const {
  // A file opened by name starts at its beginning; a standard stream wherever the shell left it (after
  // bytes that others wrote into the same file, say).
  return os::IsStandardStreamName(name) ? os::CurrentPosition(Handle) : 0;
}

os::ErrorCode TLargeFile::Close() noexcept {
  if (Handle == os::kNoFile) return os::kOk;
  if (TruncateMark > 0) os::SetEnd(Handle);
  const os::ErrorCode closed = os::Close(Handle);
  // Cleared whatever the system answered, so a second Close, such as the destructor's, returns kOk
  // without touching a handle already given up.
  Handle = os::kNoFile;
  FileName.clear();
  return closed;
}

std::int64_t TLargeFile::Seek(std::int64_t offset) {
  std::int64_t at = 0;
  CheckOs(os::Seek(Handle, offset, &at));
  Position = at;
  return at;
}

std::uint32_t TLargeFile::Read(void* buffer, std::uint32_t count) {
  std::uint32_t done = 0;
  CheckOs(os::Read(Handle, buffer, count, &done));
  Position += done;
  return done;
}

void TLargeFile::ReadExactly(void* buffer, std::uint32_t count, const char* where) {
  // Position has moved past the bytes that did arrive, even when this raises.
  if (Read(buffer, count) != count) throw Error(std::string("Short read in ") + where);
}

void TLargeFile::ReadExactlyAt(std::int64_t offset, void* buffer, std::uint32_t count, const char* where) {
  std::uint32_t done = 0;
  CheckOs(os::ReadAt(Handle, offset, buffer, count, &done));
  if (done != count) throw Error(std::string("Short read in ") + where);
}

void TLargeFile::Write(const void* buffer, std::uint32_t count, const char* where) {
  std::uint32_t done = 0;
  CheckOs(os::Write(Handle, buffer, count, &done));
  if (done != count) throw Error(std::string("Short write in ") + where);
  Position += count;
  if (Position > Size) Size = Position;
}

std::int64_t TLargeFile::GetSize() const {
  std::int64_t size = 0;
  CheckOs(os::GetSize(Handle, &size));
  return size;
}

void TLargeFile::WriteInPlace(std::int64_t offset, const void* bytes, std::uint32_t count,
                              const char* where) {
  // Taken before writing, because an append shows as growth: 8 bytes meant for offset 0 of a
  // 1000-byte file leave cursor 8 and size 1000 in place, but 1008 for both when appended.
  const std::int64_t sizeBefore = GetSize();
  Seek(offset);
  Write(bytes, count, where);
  // Bytes that landed in place end where they were meant to and leave the file's size alone.
  if (os::CurrentPosition(Handle) != offset + count || GetSize() != sizeBefore)
    throw Error(std::string("Header could not be written in place in ") + where);
}

bool DeleteOlderFile(const std::string& name) {
  // Devices, pipes and already-open files are opened as they stand, never removed, even by a user
  // who could.
  if (os::IsNullDeviceName(name) || !os::NameTaken(name) || os::OpensAsItStands(name)) return true;
  return os::Remove(name) == os::kOk;
}
