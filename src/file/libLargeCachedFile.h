// TLargeCachedFile: a fixed-size cache in front of a TLargeFile, reading or writing either a plain
// file or a compressed container.
//
// The compressed container: an 8-byte little-endian signed count of the uncompressed bytes, then one
// zlib stream (RFC 1950) up to the end of the file. A count of 8 is the size-unknown marker.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "Container.h"
#include "Error.h"
#include "InflateOptions.h"
#include "Memory.h"
#include "libLargeFile.h"

class TZipReader;
class TZipWriter;

enum : std::uint8_t { ModeNone = 0, ModeRead = 1, ModeWrite = 2, ModeReadZip = 3, ModeWriteZip = 4 };

class TLargeCachedFile {
 public:
  // Offsets in the cache must stay below 2^31 when a count is added to them.
  static constexpr std::uint32_t kLargestCache = 0x7fffffffu;

  // Allocates the cache and the compressed-data block, each `cacheSize` bytes; nothing is allocated
  // afterwards.
  explicit TLargeCachedFile(std::uint32_t cacheSize);
  // Closes a file still open. Errors cannot leave a destructor: an owner that must hear of a failing
  // last write calls Close() first. After a failed Close nothing more is written.
  virtual ~TLargeCachedFile();
  TLargeCachedFile(const TLargeCachedFile&) = delete;
  TLargeCachedFile& operator=(const TLargeCachedFile&) = delete;

  // Plain writing of a new file (ModeWrite).
  void CreateNew(const std::string& name);
  // Reading a compressed container (ModeReadZip): reads its header into Size.
  void OpenRead(const std::string& name, std::uint32_t flags);
  // Writing a compressed container (ModeWriteZip) at a zlib level from 0 to 9. Its header holds
  // kIncompleteMarker until Close has finished the stream; a pipe or device, or a file opened to append,
  // which cannot be rewritten, gets the size-unknown marker at once. The container begins where the file
  // stands ("-" may stand after other bytes).
  void CreateNewZip(const std::string& name, int level = 6);
  // Takes the memory of a CreateNewZip at `level` to come (its deflate stream) now, closing any file
  // open, so that an owner has every block it needs before it deletes anything: CreateNewZip at that
  // level then takes none. "Out of memory" where there is none.
  void PrepareZip(int level);
  // Plain reading of an existing file (ModeRead). Size is what the system reports, which means nothing
  // for a pipe or device: an owner that raises Size reads with ReadUpTo to wherever the data end.
  void OpenReadPlain(const std::string& name, std::uint32_t flags);

  // Delivers exactly `count` (at most CacheSize) bytes, or raises and delivers nothing. After a read that
  // failed (but for the end of the data), every read raises that failure again, and so does
  // VerifyComplete.
  std::uint32_t ReadBuffer(void* destination, std::uint32_t count) {
    if (count > CacheSize || Position + count > Size || Position + count > DataEnd) [[unlikely]]
      RaiseReadRefused(count);
    if (CachePos + count > CacheSize) {
      if (CachePos == CacheSize && count == CacheSize)
        return ReadDirect(static_cast<std::uint8_t*>(destination));
      Refill(count);
    }
    if (count > 0) std::memcpy(destination, Cache.get() + CachePos, count);
    CachePos += count;
    Position += count;
    return count;
  }

  // The bytes that the next ReadBuffer can take from the cache without a refill.
  std::uint32_t Cached() const {
    const std::int64_t left = std::min(Size, DataEnd) - Position;
    const std::uint32_t unread = CacheSize - CachePos;
    return left < unread ? static_cast<std::uint32_t>(std::max<std::int64_t>(left, 0)) : unread;
  }

  // Delivers up to `count` (at most CacheSize) bytes: fewer only where the data end before Size, none
  // at their end.
  std::uint32_t ReadUpTo(void* destination, std::uint32_t count);

  // Reading a container, before the first read: whether its stream begins with a zlib header that
  // inflate accepts (deflate, a window of at most 32 KiB, the check bits right, no preset dictionary),
  // so that an owner can refuse a file that is no container before it acts on anything. Delivers
  // nothing; raises "Read beyond EOF in TLargeCachedFile.ReadBufferZip" where the file ends first.
  bool StreamHeaderAccepted();

  // The data count as complete only when their stream has been read to its end and its Adler-32 matched.
  // After the reads of a container, this inflates whatever the stream holds past what was delivered (a
  // header smaller than the data), delivering none of it, and checks it to its end, calling `progress`
  // now and then: it raises "Inflate error in TLargeCachedFile.ReadBufferZip" for damaged data, and
  // "Read beyond EOF in TLargeCachedFile.ReadBufferZip" when the file ends before the stream does. Reads
  // after it find the data ended where the delivered bytes end. Nothing to check in plain reading;
  // "File not open in TLargeCachedFile.VerifyComplete" where no file is open.
  void VerifyComplete(const std::function<void()>& progress = {});
  // True once the container's stream has ended with a correct Adler-32: seen while reading, or when the
  // last byte up to Size was fetched and the stream ended exactly there.
  bool StreamEnded() const;
  // Of the bytes inflated from a container into the cache (delivered, or there to be delivered), those
  // that other threads inflated (see InflateThreads).
  std::int64_t InflatedOnOtherThreads() const;
  // How far the bytes read from a container have come in its compressed data, counted from the
  // container's start as DiskSize is: for a progress line. (ZipPos is where reading in order stands.)
  std::int64_t CompressedRead() const;

  // Accepts exactly `count` (at most CacheSize) bytes, or raises and accepts nothing.
  std::uint32_t WriteBuffer(const void* source, std::uint32_t count) {
    std::uint8_t* to = BeginWrite(count);
    if (count > 0) std::memcpy(to, source, count);
    EndWrite(count);
    return count;
  }
  // WriteBuffer in two steps, for a caller that puts the bytes into the cache itself (a reader that
  // fills them in place saves a copy): room for `count` (at most CacheSize) bytes, the cache passed on
  // first when they do not fit; then EndWrite accepts `count` of them, as WriteBuffer would have.
  std::uint8_t* BeginWrite(std::uint32_t count) {
    if (count > CacheSize || !Writable) [[unlikely]]
      RaiseWriteRefused(count);
    if (CachePos + count > CacheSize) WriteCache();
    return Cache.get() + CachePos;
  }
  void EndWrite(std::uint32_t count) {
    CachePos += count;
    Position += count;
    if (Position > Size) Size = Position;
  }

  // Plain writing: writes what the cache holds to the file now, so that a failure of that write is
  // raised here and not only at Close (an owner that reports the data complete calls this first).
  // After a failed write nothing more is written. Nothing to do in the other modes.
  void Flush();
  // Passes on what the cache holds and closes the file; does nothing when already closed. A failing
  // last write leaves the file open and raises. Once a write has failed, nothing more is written: Close
  // only releases the file, so that the first failure is the one reported.
  void Close();
  // Releases the file without passing anything more on: a compressed container stays unfinished, its
  // header still the incomplete marker.
  void Abandon() noexcept;
  std::int64_t GetDiskSize() const;

  std::unique_ptr<TLargeFile> LargeFile;
  std::uint32_t CacheSize = 0;
  Block Cache;
  // Reading: offset of the next byte to deliver (CacheSize when empty). Writing: bytes held.
  std::uint32_t CachePos = 0;
  // Uncompressed bytes of the file. Reading a container: the header's value, which the owner may
  // change to set a new limit for the reads that follow.
  std::int64_t Size = 0;
  std::int64_t Position = 0;  // uncompressed bytes delivered or accepted since the file was opened
  bool Closed = true;
  std::uint8_t Mode = ModeNone;
  z_stream ZStream{};
  // Reading a container: the offset of the next compressed byte that reading in order reads (regions that
  // other threads inflated move it past them). Writing one: the compressed bytes written. Both count from
  // the container's start, as DiskSize does.
  std::int64_t ZipPos = 0;
  std::int64_t DiskSize = 0;  // the container's size on disk
  Block ZipBuffer;

  // Reading a container, set before OpenRead (see TInflateOptions; OpenRead raises "Invalid <field> in
  // TLargeCachedFile.OpenRead" for a value it cannot use):
  // false to inflate with zlib alone (tests compare the two engines);
  bool AllowFastInflate = true;
  // about every this many bytes of output the faster engine leaves a point where zlib can take over;
  std::int64_t AccessPointInterval = TInflateOptions::kPointInterval;
  // the threads that inflate the parts of a container that stand alone: 0 for as many as the processors
  // this process may use (at most 64), 1 to read on the calling thread alone;
  std::uint32_t InflateThreads = 0;
  // the output each of those parts aims at.
  std::uint32_t InflatePartSize = TInflateOptions::kDefaultPartSize;

 private:
  [[noreturn]] void RaiseReadRefused(std::uint32_t count) const;
  [[noreturn]] void RaiseWriteRefused(std::uint32_t count) const;
  const char* BeyondEof() const;

  void Refill(std::uint32_t count);
  void RefillUnchecked(std::uint32_t count);
  std::uint32_t ReadDirect(std::uint8_t* destination);
  std::uint32_t ReadDirectUnchecked(std::uint8_t* destination);
  template <typename TFill>
  auto KeepingFailure(TFill fill) -> decltype(fill());
  std::uint32_t Fill(std::uint8_t* space, std::uint32_t wanted);
  void EndOfData(std::uint32_t start, std::uint32_t have, std::uint32_t count);
  void WriteCache();
  void FlushCache();
  void FinishZip();
  void PrepareOpen();
  void Opened(bool writing) noexcept;
  void Shut() noexcept;
  void EndStream() noexcept;
  void Release() noexcept;

  // Offset in the file of the first byte of the container (or the plain data): 0, except for a standard
  // stream ("-") that stood further on when it was opened. ZipPos and DiskSize count from there.
  std::int64_t Start = 0;
  // Uncompressed offset at which the compressed data ended; reads past it fail with "Read beyond EOF".
  // Below 0 once the file has been closed, or an open has failed: every read fails.
  std::int64_t DataEnd = std::numeric_limits<std::int64_t>::max();
  // A file is open for writing: WriteBuffer takes bytes only then, so that none is accepted and lost.
  bool Writable = false;
  bool Broken = false;  // a write failed: nothing more is written
  // A read failed: every read after it raises this again.
  std::exception_ptr Failure;
  // The compressed reader (ModeReadZip): ReadBufferZip and the check of the stream's end. It works with
  // the fields of compressed reading above, handed to it as a TZipInput, and nothing else of this object.
  std::unique_ptr<TZipReader> Zip;
  // The compressed writer (ModeWriteZip), which works with the fields of compressed writing above, handed
  // to it as a TZipOutput, and nothing else of this object.
  std::unique_ptr<TZipWriter> Writer;
  // PrepareZip's level, while its deflate stream waits in ZStream for CreateNewZip.
  std::optional<int> PreparedLevel;
};
