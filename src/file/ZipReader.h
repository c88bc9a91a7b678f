// The compressed reader behind a TLargeCachedFile in ModeReadZip: it inflates the container's zlib
// stream, read from the file in blocks of the compressed-data buffer, into the cache. The engines that
// read in order (TInOrderReader: a faster one while it is trusted, zlib wherever it doubts) do the work
// on one thread, so that every result (bytes, errors, where the data end) is zlib's.
//
// With more than one thread, the parallel reader (TParallelZipReader) inflates regions of the stream on
// other threads, and this reader hands over in order the output of those it may use; it reads in order
// itself from the start of a region whose output cannot be used, until it comes to the start of one
// that can.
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
#include "InOrderReader.h"
#include "InflateOptions.h"
#include "ParallelZipReader.h"

class TZipReader {
 public:
  explicit TZipReader(const TZipInput& input);
  TZipReader(const TZipReader&) = delete;
  TZipReader& operator=(const TZipReader&) = delete;

  // A new stream, from where the file stands: zlib's stream started ("Out of memory", or "InflateInit
  // failed in TLargeCachedFile.OpenRead"), the container's 8-byte header read (a file shorter than that
  // leaves the bytes it has as the low-order bytes of `size`, and keeps the others), and the stream read
  // as `options` (checked) say: the faster engine where allowed and the file can be read again (no pipe);
  // with more than one thread, a file that can be read again and a plain zlib header, the parallel
  // reader. Returns the header's value.
  std::int64_t Open(const TInflateOptions& options, std::int64_t size);
  // Back to no stream: engines and threads released, zlib's stream ended (harmless where none was
  // started).
  void Close() noexcept;
  // Back to no stream, zlib's stream as it is: engines and threads released.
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
  bool Ended() const { return InOrder.State == TStreamState::Ended; }
  // The bytes handed over that other threads inflated.
  std::int64_t FromOtherThreads() const { return FromRegions; }
  // How far the bytes handed over have come in the compressed data, counted from the container's start:
  // for a progress line.
  std::int64_t CompressedHandedOver() const { return Mode == TMode::FromRegion ? ProgressAt : In.ZipPos; }

 private:
  using TStreamState = TInOrderReader::TStreamState;
  static constexpr std::int64_t kNoLimit = TInOrderReader::kNoLimit;
  // Where the bytes handed over come from: the current region's output (inflated on another thread), the
  // engines reading in order up to the end of the current region (from whose end the next one's output
  // may be used), or the engines reading in order to the end, with no parallel reader.
  enum class TMode { FromRegion, InOrderToRegion, InOrderToEnd };

  void Restart(const TInflateOptions& options);
  std::uint32_t ReadWithRegions(std::uint8_t* destination, std::uint32_t count);
  void AfterRegionReadInOrder();
  void RegionBegins(std::int64_t at);
  void StartInOrder(std::int64_t limit);
  void DropParallel() noexcept;
  void CheckStreamEnd();

  const TZipInput In;
  TInOrderReader InOrder;
  TMode Mode = TMode::InOrderToEnd;
  std::exception_ptr Failed;  // the failure every read raises again
  std::int64_t Handed = 0;    // bytes handed over
  std::int64_t FromRegions = 0;

  // Reading with regions.
  std::unique_ptr<TParallelZipReader> Parallel;
  TAccessPoint RegionStart;      // where the current region begins, with what reading in order needs there
  std::int64_t RegionGiven = 0;  // its bytes handed over
  std::uint32_t GivenAdler = 1;  // the Adler-32 of everything handed over before it
  TWindowRing Given;             // the last 32 KiB handed over
  std::int64_t ProgressAt = 0;   // the compressed data behind what the current region has handed over
};
