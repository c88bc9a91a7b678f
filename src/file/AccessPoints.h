// Access points of a zlib stream read by the faster inflate engine: places at the start of a deflate
// block, now and then, from which zlib can take over with what it needs there (the bit offset, the
// output before it and its Adler-32, and the 32 KiB of output before it as its window).
#pragma once

#include <cstdint>
#include <memory>

#include "FastInflate.h"

inline constexpr std::uint32_t kDeflateWindow = 32768;  // deflate's farthest reach back

struct TAccessPoint {
  std::int64_t Bit = -1;  // of the block's first bit, counted from the container's start; -1: none
  std::int64_t Out = 0;   // uncompressed bytes before it
  std::uint32_t Adler = 1;
  std::uint32_t WindowSize = 0;
  std::unique_ptr<std::uint8_t[]> Window;  // the WindowSize bytes before it

  void CopyFrom(const TAccessPoint& other);
  // Takes the window's memory now rather than when it is first filled.
  void Reserve();
};

// The last 32 KiB of a stream's output, kept as it is handed over.
class TWindowRing {
 public:
  // Takes the ring's memory now rather than at the first Add.
  void Reserve();
  void Add(const std::uint8_t* data, std::uint32_t count);
  // The point's window: the last `count` bytes kept before `pending`, then the `pendingCount` bytes
  // there (output not yet added); `count` at most 32 KiB and what has been handed over.
  void CopyTo(TAccessPoint& point, std::uint32_t count, const std::uint8_t* pending = nullptr,
              std::uint32_t pendingCount = 0) const;

 private:
  std::unique_ptr<std::uint8_t[]> Ring;
  std::uint32_t End = 0;  // where the ring's next byte goes
};

// Keeps one access point about every `interval` bytes of output. A point found during a refill is
// pending until the refill has been handed over whole, so that the point never lies past what zlib
// must give again. The finder keeps the last 32 KiB handed over for a point found early in a refill.
class TAccessPointFinder {
 public:
  // `first`, where there is one, is a point already known (where the reading began).
  explicit TAccessPointFinder(std::int64_t interval, const TAccessPoint* first = nullptr);
  TAccessPointFinder(const TAccessPointFinder&) = delete;
  TAccessPointFinder& operator=(const TAccessPointFinder&) = delete;

  // Whether a point is sought at this output offset: the engine is then given its input in slices.
  bool Seeking(std::int64_t out) const { return out >= NextAt; }

  // After a step of the engine while seeking. `refill` is where this refill's output began (output
  // offset `refillOut`), `out` where it has got to; `nextBit` is the bit offset of the next compressed
  // byte the engine has not taken.
  void Look(const FastInflate& engine, std::int64_t refillOut, const std::uint8_t* refill,
            const std::uint8_t* out, std::int64_t nextBit);

  // The refill of `count` bytes at `data` has been handed over: a pending point becomes the point.
  void Delivered(const std::uint8_t* data, std::uint32_t count);
  // The refill was abandoned (zlib takes over): a pending point is dropped.
  void Abandoned() { Pending.Bit = -1; }

  // The last point, or none.
  const TAccessPoint* Last() const { return Point.Bit >= 0 ? &Point : nullptr; }

 private:
  TAccessPoint Point, Pending;
  TWindowRing History;  // for a point found early in a refill
  std::int64_t Interval;
  std::int64_t NextAt;         // output from which the next point is sought
  std::int64_t Backoff;        // how far on the next seek begins after one that failed
  std::uint32_t HuntLeft = 0;  // slices left to find it in
};
