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
//
// After a failure, every read (and the check of the stream's end) raises that failure again.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "AccessPoints.h"
#include "FastInflate.h"
#include "InflateOptions.h"
#include "ParallelZipReader.h"
#include "RawInflate.h"
#include "libLargeFile.h"

// What the compressed reader works with of its TLargeCachedFile: the fields of compressed reading, with
// the meanings the cache gives them, and the file they come from.
struct TZipInput {
  TLargeFile& File;             // read at offsets (in turn, where it is a Stream)
  const std::int64_t& Start;    // where the container begins in the file; the offsets below count from it
  z_stream& ZStream;            // zlib's stream, and where the input left in ZipBuffer stands
  std::uint8_t* ZipBuffer;      // CacheSize bytes: the last block of compressed data read
  const std::uint32_t CacheSize;
  std::int64_t& ZipPos;         // the next compressed byte to read in order
  std::int64_t& DiskSize;       // the container's size (for a pipe: what has come through it so far)
};

class TZipReader {
 public:
  explicit TZipReader(const TZipInput& input) : In(input) {}
  TZipReader(const TZipReader&) = delete;
  TZipReader& operator=(const TZipReader&) = delete;

  // A new stream, whose container header has just been read, read as `options` (checked) say: the faster
  // engine where allowed and the file can be read again (no pipe); with more than one thread, a file
  // that can be read again and a plain zlib header, the parallel reader.
  void Restart(const TInflateOptions& options);
  // Back to no stream: engines and threads released.
  void Reset() noexcept;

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

  // The stream has ended, its Adler-32 checked.
  bool Ended() const { return State == TStreamState::Ended; }
  // The bytes handed over that other threads inflated.
  std::int64_t FromOtherThreads() const { return FromRegions; }
  // How far the bytes handed over have come in the compressed data, counted from the container's start:
  // for a progress line.
  std::int64_t CompressedHandedOver() const { return Mode == TMode::FromRegion ? ProgressAt : In.ZipPos; }

 private:
  // Where the bytes handed over come from: the current region's output (inflated on another thread), the
  // engines reading in order up to the end of the current region (from whose end the next one's output
  // may be used), or the engines reading in order to the end, with no parallel reader.
  enum class TMode { FromRegion, InOrderToRegion, InOrderToEnd };
  // The engines' view of the stream: going on, ended with a correct Adler-32, or cut short by the end of
  // the file.
  enum class TStreamState { Going, Ended, Cut };
  enum class TStep { Progress, NoProgress, Doubt };
  // A failure zlib met beyond the bytes asked for, raised by the next read that wants more; CheckOnly:
  // the data ended there and only their Adler-32 was wrong.
  struct THeldFailure {
    const char* Message;
    bool CheckOnly;
  };

  static constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

  std::uint32_t ReadWithRegions(std::uint8_t* destination, std::uint32_t count);
  void AfterRegionReadInOrder();
  void RegionBegins(std::int64_t at);
  void StartInOrder(std::int64_t limit);
  void GivingWay(const std::function<void()>& step);
  void DropParallel() noexcept;
  bool InOrderAtBlockBoundary() const;
  std::uint32_t InOrderAdler() const;
  bool AtLimit() const;
  std::int64_t LimitByte() const;

  std::uint32_t ReadInOrder(std::uint8_t* destination, std::uint32_t count);
  bool ReadBufferFast(std::uint8_t* destination, std::uint32_t count, std::uint32_t* got);
  TStep StepFast(std::uint8_t*& out, std::uint32_t& outAvail, bool haveInput, std::uint32_t inLimit);
  void TakeOverWithZlib();
  std::uint32_t ReadBufferZlib(std::uint8_t* destination, std::uint32_t count);
  bool NextZipBlock();
  bool Inflate();
  bool Hold(const char* message, bool checkOnly);
  void CheckStreamEnd();
  bool CheckStreamEndFast();

  const TZipInput In;
  TMode Mode = TMode::InOrderToEnd;
  TStreamState State = TStreamState::Going;
  std::optional<THeldFailure> HeldFailure;
  std::exception_ptr Failed;  // the failure every read raises again
  std::int64_t Handed = 0;    // bytes handed over
  std::int64_t FromRegions = 0;

  // The engines reading in order. EngineOut: the output they have given, which is Handed but while the
  // bytes before a new start are given again (not handed over). FastAllowed: the faster engine may read
  // (the file can be read again); FastEngine while it is trusted; HeldByte: a byte it gave while looking
  // past Size; Points: where zlib can take over near a doubt; Raw: zlib from such a point (else zlib
  // reads from the stream's start).
  bool FastAllowed = false;
  std::int64_t PointInterval = TInflateOptions::kPointInterval;
  std::int64_t EngineOut = 0;
  std::unique_ptr<FastInflate> FastEngine;
  std::optional<std::uint8_t> HeldByte;
  std::optional<TAccessPointFinder> Points;
  std::optional<TRawInflate> Raw;

  // Reading with regions: Limit is the bit where the engines reading in order stop (the current region's
  // end); they read as far as the byte that holds it.
  std::unique_ptr<TParallelZipReader> Parallel;
  std::int64_t Limit = kNoLimit;
  TAccessPoint RegionStart;      // where the current region begins, with what reading in order needs there
  std::int64_t RegionGiven = 0;  // its bytes handed over
  std::uint32_t GivenAdler = 1;  // the Adler-32 of everything handed over before it
  TWindowRing Given;             // the last 32 KiB handed over
  std::int64_t ProgressAt = 0;   // the compressed data behind what the current region has handed over
};
