// The compressed reader behind a TLargeCachedFile in ModeReadZip: it inflates the container's zlib
// stream, read from the file in blocks of the compressed-data buffer, into the cache. Two engines do
// the work: a faster one (ISA-L, in the builds that have it) while it is trusted, and zlib, which takes
// over wherever the faster one doubts, so that every result (bytes, errors, where the data end) is
// zlib's. zlib takes over near the doubt: from the last access point the faster engine left (a block
// start a few MiB back, with the 32 KiB before it), or where there is none yet from the stream's start.
//
// With more than one thread, the parallel reader (TParallelZipReader) inflates the regions of the stream
// that stand alone on other threads, and this reader hands their output over in order; it reads in
// order itself, with the engines above, from the start of a region whose output cannot be used, until
// it comes to the start of one that can.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "AccessPoints.h"
#include "FastInflate.h"
#include "ParallelZipReader.h"
#include "RawInflate.h"

class TLargeCachedFile;

class TZipReader {
 public:
  // Works with the compressed-reading fields of `file`: its ZStream, ZipBuffer, ZipPos, DiskSize and
  // LargeFile.
  explicit TZipReader(TLargeCachedFile& file) : File(file) {}
  TZipReader(const TZipReader&) = delete;
  TZipReader& operator=(const TZipReader&) = delete;

  // A new stream, whose header the file has just read; `fast` lets the faster engine start, leaving
  // an access point about every `pointInterval` bytes of output. With `threads` above 1, a file that can
  // be read again and a plain zlib header, the parallel reader works with that many threads and regions
  // of about `target` bytes of output.
  void Restart(bool fast, std::int64_t pointInterval = kPointInterval, std::uint32_t threads = 1,
               std::uint32_t target = TParallelZipReader::kDefaultTarget);

  static constexpr std::int64_t kPointInterval = std::int64_t{8} << 20;

  // Stops the threads of reading on several threads, if there are any.
  void Stop() noexcept { DropParallel(); }

  // Before the first read: whether the stream begins with a zlib header that inflate accepts (see
  // container::ZlibHeaderAccepted). Reads its two bytes, and from a pipe the first block of compressed
  // data, delivering nothing. Raises "Read beyond EOF" where the file ends before them.
  bool HeaderAccepted();

  // Inflates up to `count` bytes into `destination`; fewer only when the data have ended (the stream,
  // or the file). Raises the inflate error for damaged data.
  std::uint32_t ReadBufferZip(std::uint8_t* destination, std::uint32_t count);

  // The last byte up to the file's Size has been fetched. If the stream ends there, makes sure it ends
  // with a correct Adler-32; a stream that goes on past Size loses nothing.
  void VerifyStreamEnd();

  // Inflates the rest of the stream into `space` (`size` bytes, overwritten as often as needed), delivering
  // none of it, to the stream's end and its Adler-32, calling `progress` after each piece. Raises the
  // inflate error for damaged data, and "Read beyond EOF" when the file ends before the stream does.
  void ReadToEnd(std::uint8_t* space, std::uint32_t size, const std::function<void()>& progress);

  // The compressed data ended before their stream did.
  bool CutShort() const { return Cut; }
  // The stream has ended, its Adler-32 checked.
  bool Ended() const { return StreamEnded; }
  // The bytes handed over that other threads inflated.
  std::int64_t FromOtherThreads() const { return FromRegions; }

 private:
  enum class Step { Progress, NoProgress, Doubt };

  std::uint32_t ReadInOrder(std::uint8_t* destination, std::uint32_t count);
  std::uint32_t ReadBufferZlib(std::uint8_t* destination, std::uint32_t count);
  bool ReadBufferFast(std::uint8_t* destination, std::uint32_t count, std::uint32_t* got);
  Step StepFast(std::uint8_t*& out, std::uint32_t& outAvail, bool haveInput, std::uint32_t inLimit);
  bool AtLimit() const;
  std::uint32_t ReadParallel(std::uint8_t* destination, std::uint32_t count);
  void StartInOrder(std::int64_t limit);
  void GivingWay(const std::function<void()>& step);
  bool InOrderAtBoundary() const;
  std::uint32_t InOrderAdler() const;
  void RegionBegins(std::int64_t at);
  bool Usable(const TParallelZipReader::TRegion* r) const;
  void DropParallel() noexcept;
  void TakeOverWithZlib();
  bool NextZipBlock();
  bool Inflate();
  bool Fail(const char* message, bool check);
  bool VerifyStreamEndFast();

  TLargeCachedFile& File;
  bool StreamEnded = false;  // inflate has seen the end of the stream and checked its Adler-32
  bool Cut = false;          // the compressed data ended before the stream did
  // A failure zlib met beyond the bytes asked for, raised by the next read that wants more; FailureIsCheck:
  // the data ended there and only their Adler-32 was wrong.
  const char* Failure = nullptr;
  bool FailureIsCheck = false;
  // The faster engine while it is trusted; Inflated counts the bytes handed over, so that zlib can take
  // over at any refill. Held is a byte the engine gave while looking past Size.
  std::unique_ptr<FastInflate> Fast;
  std::int64_t Inflated = 0;
  std::uint8_t Held = 0;
  bool HasHeld = false;
  // Where zlib can take over from, near a doubt of the faster engine.
  std::optional<TAccessPointFinder> Finder;
  // zlib inflating the raw deflate data from an access point, once it has taken over from one.
  std::optional<TRawInflate> Raw;
  int DataType = 0;  // zlib's data_type after the last call of inflate that moved anything

  // Reading on several threads: the regions that stand alone come from the parallel reader, and in
  // between this reader reads in order (InOrder), as far as Limit, the end of the region it is in.
  std::unique_ptr<TParallelZipReader> Parallel;
  bool FastEngine = false;  // the faster engine may read in order
  std::int64_t PointInterval = kPointInterval;
  bool InOrder = true;
  std::int64_t Limit = std::numeric_limits<std::int64_t>::max();
  TAccessPoint RegionStart;      // where the current region begins, with what reading needs there
  std::int64_t RegionGiven = 0;  // its bytes handed over
  std::int64_t FromRegions = 0;  // the bytes handed over from regions
  std::uint32_t GivenAdler = 1;  // the Adler-32 of everything handed over, at a region's start
  TWindowRing Given;             // the last 32 KiB handed over
};
