#include "libLargeCachedFile.h"

#include "Memory.h"
#include "Messages.h"
#include "ZipReader.h"
#include "ZipWriter.h"

namespace {

constexpr const char* kReadTooLarge = "Read size exceeds cache size in TLargeCachedFile.ReadBuffer";
constexpr const char* kDeflateInitFailed = "DeflateInit failed in TLargeCachedFile.CreateNewZip";

}  // namespace

TLargeCachedFile::TLargeCachedFile(std::uint32_t cacheSize) {
  if (cacheSize == 0) throw Error("Zero cache not allowed in TLargeCachedFile.Create");
  // Offsets in the cache are added as 32-bit numbers and compared as signed ones while compressing.
  if (cacheSize > kLargestCache) throw Error("Cache too large in TLargeCachedFile.Create");
  CacheSize = cacheSize;
  LargeFile = OrOutOfMemory([] { return std::make_unique<TLargeFile>(); });
  ZipBuffer = NewBlock(cacheSize);
  Cache = NewBlock(cacheSize);
  Zip = OrOutOfMemory([&] {
    return std::make_unique<TZipReader>(
        TZipInput{*LargeFile, Start, ZStream, ZipBuffer.get(), CacheSize, ZipPos, DiskSize});
  });
  Writer = OrOutOfMemory([&] {
    return std::make_unique<TZipWriter>(
        TZipOutput{*LargeFile, Start, ZStream, ZipBuffer.get(), CacheSize, ZipPos, DiskSize});
  });
}

TLargeCachedFile::~TLargeCachedFile() {
  if (!Closed) {
    try {
      Close();
    } catch (...) {
      // The owner did not close explicitly, so nobody is left to tell; the file handle is still
      // closed below.
    }
  }
  EndStream();
}

void TLargeCachedFile::Release() noexcept {
  EndStream();
  LargeFile->Close();
  Closed = true;
  Shut();
}

void TLargeCachedFile::Shut() noexcept {
  DataEnd = -1;
  Writable = false;
}

void TLargeCachedFile::Abandon() noexcept {
  if (Closed) return;
  Broken = true;
  Release();
}

void TLargeCachedFile::EndStream() noexcept {
  // Both are harmless on a stream that was never started or has already been ended. The compressed
  // reader's threads, if it has any, stop here: nothing is left running once the file is closed.
  if (Mode == ModeReadZip) Zip->Close();
  if (Mode == ModeWriteZip || PreparedLevel) Writer->EndStream();
  PreparedLevel.reset();
}

void TLargeCachedFile::PrepareOpen() {
  Close();
  EndStream();
  ZStream = z_stream{};
  // Until the open succeeds, nothing of a file opened before can be read or written.
  Shut();
  Zip->Reset();
  Broken = false;
  Start = 0;
}

void TLargeCachedFile::CreateNew(const std::string& name) {
  PrepareOpen();
  LargeFile->CreateNew(name, 0);
  Mode = ModeWrite;
  Size = 0;
  Position = 0;
  CachePos = 0;  // an object used before may still hold read-ahead
  Closed = false;
  Opened(true);
}

void TLargeCachedFile::OpenRead(const std::string& name, std::uint32_t flags) {
  // The file before is closed first: a refused setting, like an open that fails, leaves nothing of it
  // readable.
  PrepareOpen();
  const TInflateOptions options{AllowFastInflate, AccessPointInterval, InflateThreads, InflatePartSize};
  options.Check();
  LargeFile->Open(name, flags, 0);
  // Where anything after the open fails, the file is closed again: nothing of it stays held.
  try {
    Start = LargeFile->Position;
    Mode = ModeReadZip;
    Size = Zip->Open(options, Size);
  } catch (...) {
    EndStream();
    LargeFile->Close();
    throw;
  }
  Position = 0;
  CachePos = CacheSize;
  Closed = false;
  Opened(false);
}

void TLargeCachedFile::PrepareZip(int level) {
  if (level < 0 || level > 9) throw Error("Invalid compression level in TLargeCachedFile.CreateNewZip");
  PrepareOpen();
  Mode = ModeNone;
  Writer->StartStream(level, kDeflateInitFailed);
  PreparedLevel = level;
}

void TLargeCachedFile::CreateNewZip(const std::string& name, int level) {
  if (level < 0 || level > 9) throw Error("Invalid compression level in TLargeCachedFile.CreateNewZip");
  // The stream is set up before the file is created (and before an older one is removed, where the owner
  // prepared it), so a failure here destroys nothing.
  if (PreparedLevel == level) {
    PreparedLevel.reset();
  } else {
    PrepareOpen();
    Mode = ModeNone;
    Writer->StartStream(level, kDeflateInitFailed);
  }
  Mode = ModeWriteZip;
  try {
    LargeFile->CreateNew(name, 0);
    Start = container::WriteFirstHeader(*LargeFile, name, nullptr, 0, "TLargeCachedFile.CreateNewZip");
  } catch (...) {
    EndStream();
    Mode = ModeNone;
    throw;
  }
  Writer->Begin(container::kHeaderSize);
  Size = 0;
  Position = 0;
  CachePos = 0;
  Closed = false;
  Opened(true);
}

void TLargeCachedFile::OpenReadPlain(const std::string& name, std::uint32_t flags) {
  PrepareOpen();
  LargeFile->Open(name, flags, 0);
  Start = LargeFile->Position;
  Mode = ModeRead;
  Size = std::max<std::int64_t>(LargeFile->Size - Start, 0);
  Position = 0;
  CachePos = CacheSize;
  Closed = false;
  Opened(false);
}

void TLargeCachedFile::Opened(bool writing) noexcept {
  DataEnd = std::numeric_limits<std::int64_t>::max();
  Failure = nullptr;
  Writable = writing;
}

void TLargeCachedFile::RaiseReadRefused(std::uint32_t count) const {
  if (count > CacheSize) throw Error(kReadTooLarge);
  if (Failure) std::rethrow_exception(Failure);
  if (DataEnd < 0) throw Error("File not open in TLargeCachedFile.ReadBuffer");
  if (Position + count > Size) throw Error("Read below file end in TLargeCachedFile.ReadBuffer");
  throw EndOfDataError(BeyondEof());
}

void TLargeCachedFile::RaiseWriteRefused(std::uint32_t count) const {
  if (count > CacheSize) throw Error("Write size exceeds cache size in TLargeCachedFile.WriteBuffer");
  switch (Mode) {
    case ModeRead:
    case ModeReadZip:
      throw Error("TLargeCachedFile.WriteBuffer is not allowed for files opened for reading");
    case ModeWrite:
    case ModeWriteZip:
      throw Error("File not open in TLargeCachedFile.WriteBuffer");
    default:
      throw Error("Invalid file mode in TLargeCachedFile.WriteBuffer");
  }
}

const char* TLargeCachedFile::BeyondEof() const {
  return Mode == ModeRead ? "Read beyond EOF in TLargeCachedFile.ReadBuffer" : kBeyondEofZip;
}

std::uint32_t TLargeCachedFile::ReadUpTo(void* destination, std::uint32_t count) {
  if (count > CacheSize || DataEnd < 0 || Failure) RaiseReadRefused(count);
  const std::int64_t left = std::min(Size, DataEnd) - Position;
  if (left < count) count = left > 0 ? static_cast<std::uint32_t>(left) : 0;
  if (CachePos + count > CacheSize) {
    try {
      if (CachePos == CacheSize && count == CacheSize)
        return ReadDirect(static_cast<std::uint8_t*>(destination));
      Refill(count);
    } catch (const EndOfDataError&) {
      count = static_cast<std::uint32_t>(DataEnd - Position);  // what the last refill brought
    }
  }
  if (count > 0) std::memcpy(destination, Cache.get() + CachePos, count);
  CachePos += count;
  Position += count;
  return count;
}

bool TLargeCachedFile::StreamEnded() const {
  return Zip->Ended();
}

std::int64_t TLargeCachedFile::InflatedOnOtherThreads() const {
  return Zip->FromOtherThreads();
}

std::int64_t TLargeCachedFile::CompressedRead() const {
  return Mode == ModeReadZip ? Zip->CompressedHandedOver() : ZipPos;
}

bool TLargeCachedFile::StreamHeaderAccepted() {
  if (Mode != ModeReadZip || Closed) throw Error("File not open in TLargeCachedFile.StreamHeaderAccepted");
  return Zip->HeaderAccepted();
}

void TLargeCachedFile::VerifyComplete(const std::function<void()>& progress) {
  if (Closed) throw Error("File not open in TLargeCachedFile.VerifyComplete");
  if (Mode != ModeReadZip) return;
  if (Failure) std::rethrow_exception(Failure);
  // The bytes of the cache before CachePos have been delivered: the rest of the stream is inflated there.
  std::uint8_t local[16384];
  const bool inCache = CachePos >= sizeof local;
  Zip->ReadToEnd(inCache ? Cache.get() : local, inCache ? CachePos : sizeof local, progress);
  DataEnd = std::min(DataEnd, Position + (CacheSize - CachePos));
}

// Runs one fill: where it fails (but for the end of the data), every later read raises that failure
// again (the cache may hold bytes whose stream has just been found wrong).
template <typename TFill>
auto TLargeCachedFile::KeepingFailure(TFill fill) -> decltype(fill()) {
  try {
    return fill();
  } catch (const EndOfDataError&) {
    throw;
  } catch (...) {
    Failure = std::current_exception();
    DataEnd = std::min(DataEnd, Position);
    throw;
  }
}

// The unread bytes move forward and the free space behind them is filled, as far as Size allows. A
// refill shorter than the free space is placed so that it ends at the end of the cache: the bytes
// from CachePos to the end are always the bytes that begin at Position, also when the owner raises
// Size later. A refill that fails delivers nothing.
void TLargeCachedFile::Refill(std::uint32_t count) {
  KeepingFailure([&] { RefillUnchecked(count); });
}

void TLargeCachedFile::RefillUnchecked(std::uint32_t count) {
  const std::uint32_t unread = CacheSize - CachePos;
  std::uint32_t wanted = CachePos;
  if (Position + unread + wanted > Size) wanted = static_cast<std::uint32_t>(Size - Position - unread);
  const std::uint32_t start = CachePos - wanted;
  if (unread > 0) std::memmove(Cache.get() + start, Cache.get() + CachePos, unread);
  std::uint32_t got = 0;
  try {
    got = Fill(Cache.get() + start + unread, wanted);
  } catch (...) {
    // The cache is as it was: what it holds from CachePos on is still the bytes at Position.
    if (unread > 0) std::memmove(Cache.get() + CachePos, Cache.get() + start, unread);
    throw;
  }
  if (got < wanted) return EndOfData(start, unread + got, count);
  CachePos = start;
  if (Mode == ModeReadZip && Position + unread + wanted == Size) Zip->VerifyStreamEnd();
}

// A read of a whole cache into an empty one: the refill goes straight to the caller's memory, and the
// cache ends as a refill and a copy would have left it.
std::uint32_t TLargeCachedFile::ReadDirect(std::uint8_t* destination) {
  return KeepingFailure([&] { return ReadDirectUnchecked(destination); });
}

std::uint32_t TLargeCachedFile::ReadDirectUnchecked(std::uint8_t* destination) {
  const std::uint32_t got = Fill(destination, CacheSize);
  if (got < CacheSize) {
    std::memcpy(Cache.get(), destination, got);
    EndOfData(0, got, CacheSize);
  }
  if (Mode == ModeReadZip && Position + CacheSize == Size) {
    try {
      Zip->VerifyStreamEnd();
    } catch (...) {
      std::memcpy(Cache.get(), destination, CacheSize);
      CachePos = 0;
      throw;
    }
  }
  Position += CacheSize;
  return CacheSize;
}

// Fills `wanted` bytes at `space` from the file; fewer only where the data end.
std::uint32_t TLargeCachedFile::Fill(std::uint8_t* space, std::uint32_t wanted) {
  switch (Mode) {
    case ModeRead:
      // A plain file is read to its end, whatever its size was: a pipe's is unknown.
      return LargeFile->Read(space, wanted);
    case ModeWrite:
    case ModeWriteZip:
      throw Error("TLargeCachedFile.ReadBuffer is not allowed for files opened for writing");
    case ModeReadZip:
      return Zip->ReadBufferZip(space, wanted);
    default:
      throw Error("Invalid file mode in TLargeCachedFile.ReadBuffer");
  }
}

// The data ended during a refill: the `have` bytes at `start` stay deliverable, moved to end at the
// end of the cache, and only a read that wants more than they hold fails.
void TLargeCachedFile::EndOfData(std::uint32_t start, std::uint32_t have, std::uint32_t count) {
  std::memmove(Cache.get() + CacheSize - have, Cache.get() + start, have);
  CachePos = CacheSize - have;
  DataEnd = Position + have;
  if (have < count) throw EndOfDataError(BeyondEof());
}

void TLargeCachedFile::WriteCache() {
  try {
    switch (Mode) {
      case ModeWrite:
        LargeFile->Write(Cache.get(), CachePos, "TLargeCachedFile.WriteCache");
        break;
      case ModeWriteZip:
        Writer->Write(Cache.get(), CachePos);
        break;
      default:
        throw Error("Invalid file mode in TLargeCachedFile.FlushCache");
    }
  } catch (...) {
    if (Mode == ModeWrite || Mode == ModeWriteZip) Broken = true;
    throw;
  }
  CachePos = 0;
}

void TLargeCachedFile::Flush() {
  if (Mode != ModeWrite || Closed || Broken || CachePos == 0) return;
  try {
    LargeFile->Write(Cache.get(), CachePos, "TLargeCachedFile.FlushCache");
  } catch (...) {
    Broken = true;
    throw;
  }
  CachePos = 0;
}

void TLargeCachedFile::FlushCache() {
  switch (Mode) {
    case ModeWrite:
      if (CachePos > 0) LargeFile->Write(Cache.get(), CachePos, "TLargeCachedFile.FlushCache");
      break;
    case ModeWriteZip:
      FinishZip();
      break;
    default:
      throw Error("Invalid file mode in TLargeCachedFile.FlushCache");
  }
  CachePos = 0;
}

void TLargeCachedFile::FinishZip() {
  if (CachePos > 0) {
    Writer->Write(Cache.get(), CachePos);
    CachePos = 0;
  }
  Writer->Finish(Size);
}

void TLargeCachedFile::Close() {
  if (Closed) return;
  if (Broken) return Release();
  try {
    if (Mode == ModeWrite || Mode == ModeWriteZip) FlushCache();
  } catch (...) {
    Broken = true;
    throw;
  }
  EndStream();
  Closed = true;
  Shut();
  // A file that was written to is complete only when the system accepts its closing.
  const os::ErrorCode closed = LargeFile->Close();
  if (Mode == ModeWrite || Mode == ModeWriteZip) CheckOs(closed);
}

std::int64_t TLargeCachedFile::GetDiskSize() const {
  switch (Mode) {
    case ModeRead:
    case ModeWrite:
      return Size;
    case ModeReadZip:
    case ModeWriteZip:
      return DiskSize;
    default:
      throw Error("Invalid file mode in TLargeCachedFile.GetDiskSize");
  }
}
