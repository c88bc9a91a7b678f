// The engines that read a container's zlib stream in order, on the calling thread: from the stream's
// start, or from the start of a block where reading in order begins (a region whose output cannot be
// used), as far as the stream goes or to a bit where the region ends. Two engines do the work: a faster
// one (ISA-L, in the builds that have it) while it is trusted, and zlib, which takes over wherever the
// faster one doubts, so that every result (bytes, errors, where the data end) is zlib's. zlib takes over
// near the doubt: from the last access point the faster engine left (a block start a few MiB back, with
// the 32 KiB before it), or where there is none yet from the stream's start.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "AccessPoints.h"
#include "FastInflate.h"
#include "InflateOptions.h"
#include "RawInflate.h"
#include "libLargeFile.h"

// What the compressed reader works with of its TLargeCachedFile: the fields of compressed reading, with
// the meanings the cache gives them, and the file they come from. The reader alone changes them while
// the file is read.
struct TZipInput {
  TLargeFile& File;           // read at offsets (in turn, where it is a Stream)
  const std::int64_t& Start;  // where the container begins in the file; the offsets below count from it
  z_stream& ZStream;          // zlib's stream, and where the input left in ZipBuffer stands
  std::uint8_t* ZipBuffer;    // CacheSize bytes: the last block of compressed data read
  const std::uint32_t CacheSize;
  std::int64_t& ZipPos;    // the next compressed byte to read in order
  std::int64_t& DiskSize;  // the container's size (for a pipe: what has come through it so far)
};

class TInOrderReader {
 public:
  static constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

  // The engines' view of the stream: going on, ended with a correct Adler-32, or cut short by the end of
  // the file.
  enum class TStreamState { Going, Ended, Cut };

  // `giveWay` is called where a step that sets the engines up finds no memory: true where it released
  // some (the step then runs again), false where there was none to release (the failure goes on).
  TInOrderReader(const TZipInput& input, std::function<bool()> giveWay)
      : In(input), GiveWay(std::move(giveWay)) {}
  TInOrderReader(const TInOrderReader&) = delete;
  TInOrderReader& operator=(const TInOrderReader&) = delete;

  // A new stream, whose container header has just been read: the faster engine where `options` allow
  // it and the file can be read again (no pipe).
  void Restart(const TInflateOptions& options);
  // Back to no stream: engines released.
  void Reset() noexcept;
  // Whether the faster engine may read this stream.
  bool FastAllowed() const { return Fast; }

  // Before the first read: the stream's first two bytes, read from the file (from a pipe, its first
  // block is read as the first read would, and stays for it). "Read beyond EOF" where the file ends
  // before them.
  void FirstTwoBytes(std::uint8_t header[2]);

  // Reading stops at the byte that holds bit `bit` (a region's end), zlib coming back at each block's
  // end so that it is seen to stand there; or reads on to the stream's end.
  void ReadToRegionEnd(std::int64_t bit) {
    Limit = bit;
    ToRegion = true;
  }
  void ReadToStreamEnd() {
    Limit = kNoLimit;
    ToRegion = false;
  }
  // The bit where reading stops; kNoLimit where it reads on.
  std::int64_t LimitBit() const { return Limit; }
  // Starts reading at `point` (a block's start, with the output before it), the bytes from there up to
  // `handed` (already handed over) given again without being kept.
  void StartAt(const TAccessPoint& point, std::int64_t handed);

  // Inflates up to `count` bytes; fewer only when the data have ended (the stream, or the file), or the
  // region read in order has. Raises the inflate error for damaged data.
  std::uint32_t Read(std::uint8_t* destination, std::uint32_t count);
  // Every byte up to the one that holds the limit's bit has been taken (compared in bytes: the engine
  // may have stopped anywhere within that byte; AtLimitBlockEnd says where).
  bool TookLimitByte() const;
  // Stands at the end of a block whose successor begins exactly at the limit's bit (the end of the
  // region read): where the next region can begin. Adler: of everything given so far, there.
  bool AtLimitBlockEnd() const;
  std::uint32_t Adler() const;

  // The last byte up to the file's Size has been fetched. If the stream ends there, makes sure it ends
  // with a correct Adler-32; a stream that goes on past Size loses nothing.
  void CheckStreamEnd();
  // A failure met beyond the bytes asked for, raised here.
  void RaiseHeldFailure() const;

  TStreamState State = TStreamState::Going;

 private:
  enum class TStep { Progress, NoProgress, Doubt };
  // Which engine reads: the faster one; zlib from an access point or a block's start (raw inflate, its
  // window given); or zlib from the stream's start (the cached file's own z_stream).
  enum class TEngine { Fast, ZlibFromPoint, ZlibFromStart };
  // A failure zlib met beyond the bytes asked for, raised by the next read that wants more; CheckOnly:
  // the data ended there and only their Adler-32 was wrong.
  struct THeldFailure {
    const char* Message;
    bool CheckOnly;
  };

  std::int64_t LimitByte() const;
  void GivingWay(const std::function<void()>& step);
  bool ReadBufferFast(std::uint8_t* destination, std::uint32_t count, std::uint32_t* got);
  TStep StepFast(std::uint8_t*& out, std::uint32_t& outAvail, bool haveInput, std::uint32_t inLimit);
  void TakeOverWithZlib();
  std::uint32_t ReadBufferZlib(std::uint8_t* destination, std::uint32_t count);
  bool NextZipBlock();
  bool Inflate();
  bool Hold(const char* message, bool checkOnly);
  bool CheckStreamEndFast();

  const TZipInput In;
  const std::function<bool()> GiveWay;
  TEngine Engine = TEngine::ZlibFromStart;
  std::optional<THeldFailure> HeldFailure;
  // EngineOut: the output the engines have given. Fast: the faster engine may read (the file can be read
  // again); FastEngine while it is trusted; HeldByte: a byte it gave while looking past Size; Points:
  // where zlib can take over near a doubt; Raw: zlib from such a point or a block's start.
  bool Fast = false;
  std::int64_t PointInterval = TInflateOptions::kPointInterval;
  std::int64_t EngineOut = 0;
  std::unique_ptr<FastInflate> FastEngine;
  std::optional<std::uint8_t> HeldByte;
  std::optional<TAccessPointFinder> Points;
  std::optional<TRawInflate> Raw;
  // Limit: the bit where reading stops (a region's end); it reads as far as the byte that holds it.
  std::int64_t Limit = kNoLimit;
  bool ToRegion = false;
};
