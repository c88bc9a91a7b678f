#include "ZipReader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "Container.h"
#include "Error.h"
#include "Memory.h"
#include "Messages.h"

TZipReader::TZipReader(const TZipInput& input)
    : In(input), InOrder(input, [this] {
        // Where reading in order finds no memory, the parallel reader gives way: its memory and threads
        // are released, and the rest is read in order alone.
        if (!Parallel) return false;
        DropParallel();
        return true;
      }) {}

void TZipReader::Reset() noexcept {
  Parallel.reset();
  Mode = TMode::InOrderToEnd;
  Failed = nullptr;
  Handed = FromRegions = 0;
  InOrder.Reset();
}

std::int64_t TZipReader::Open(const TInflateOptions& options, std::int64_t size) {
  In.ZStream.zalloc = ZlibAlloc;
  In.ZStream.zfree = ZlibFree;
  if (const int r = inflateInit_(&In.ZStream, "1.2.3", static_cast<int>(sizeof(z_stream))); r < 0)
    throw Error(ZlibFailure(r, "InflateInit failed in TLargeCachedFile.OpenRead"));
  // The header goes straight into the size: a file shorter than 8 bytes leaves the bytes it has as the
  // low-order bytes and keeps the others.
  std::uint8_t header[container::kHeaderSize];
  container::PutHeader(header, size);
  const std::uint32_t done = In.File.Read(header, sizeof header);
  In.ZipPos = container::kHeaderSize;
  // A pipe's size is what has come through it so far; a file's, what it holds from the container's
  // start.
  In.DiskSize = In.File.Stream ? done : In.File.Size - In.Start;
  Restart(options);
  return container::GetHeader(header);
}

void TZipReader::Close() noexcept {
  Reset();
  inflateEnd(&In.ZStream);
}

void TZipReader::Restart(const TInflateOptions& options) {
  Reset();
  // What reading in order needs comes first: where memory is short, other threads go without it.
  InOrder.Restart(options);
  const std::uint32_t threads = options.Threads();
  if (threads < 2 || In.File.Stream || In.DiskSize < container::kHeaderSize + 2) return;
  // Regions are read only behind a zlib header that gives nothing to judge beyond the deflate data: a
  // 32 KiB window and no preset dictionary. Any other header is read in order, where zlib judges it.
  std::uint8_t header[2];
  In.File.ReadExactlyAt(In.Start + container::kHeaderSize, header, sizeof header, kReadBufferZip);
  if (!container::ZlibHeaderAccepted(header[0], header[1]) || (header[0] >> 4) != 7) return;
  const std::int64_t dataStart = container::kHeaderSize + sizeof header;
  try {
    Given.Reserve();
    RegionStart.Reserve();
    Parallel = std::make_unique<TParallelZipReader>(In.File, In.Start, dataStart, In.DiskSize, In.CacheSize,
                                                    threads, InOrder.FastAllowed(), options.InflatePartSize);
  } catch (const Error&) {
    return;  // no memory or threads for it: the calling thread reads alone, as it can
  } catch (const std::bad_alloc&) {
    return;
  }
  Mode = TMode::FromRegion;
  RegionStart.Bit = 8 * dataStart;
  RegionStart.Out = 0;
  RegionStart.Adler = 1;
  RegionStart.WindowSize = 0;
  RegionGiven = 0;
  GivenAdler = 1;
  ProgressAt = In.ZipPos;
}

void TZipReader::DropParallel() noexcept {
  Parallel.reset();
  Mode = TMode::InOrderToEnd;
  InOrder.ReadToStreamEnd();
}

bool TZipReader::HeaderAccepted() {
  std::uint8_t header[2];
  InOrder.FirstTwoBytes(header);
  return container::ZlibHeaderAccepted(header[0], header[1]);
}

std::uint32_t TZipReader::ReadBufferZip(std::uint8_t* destination, std::uint32_t count) {
  if (Failed) std::rethrow_exception(Failed);
  try {
    if (Mode != TMode::InOrderToEnd) return ReadWithRegions(destination, count);
    const std::uint32_t got = InOrder.Read(destination, count);
    Handed += got;
    return got;
  } catch (...) {
    Failed = std::current_exception();
    throw;
  }
}

// Hands over the regions' output in order; where a region's output cannot be used (it did not stand
// alone, or the one before it did not end where it begins), reads in order from its start, region by
// region, until it ends exactly at the start of one whose output can.
std::uint32_t TZipReader::ReadWithRegions(std::uint8_t* destination, std::uint32_t count) {
  std::uint32_t got = 0;
  while (got < count && InOrder.State != TStreamState::Ended) {
    if (Mode == TMode::InOrderToEnd) {
      const std::uint32_t n = InOrder.Read(destination + got, count - got);
      Handed += n;
      got += n;
      break;
    }
    if (Mode == TMode::InOrderToRegion) {
      const std::uint32_t want = count - got;
      const std::uint32_t n = InOrder.Read(destination + got, want);
      Given.Add(destination + got, n);
      Handed += n;
      got += n;
      // The engine stops short where the data have ended, or at the end of the region, having given all
      // it can from the region's data (it may have taken them all long before).
      if (n == want || !InOrder.TookLimitByte()) break;
      AfterRegionReadInOrder();
      continue;
    }
    const TRegion* r = Parallel->Usable(RegionStart);
    if (r == nullptr) {
      const TRegion* current = Parallel->WaitForRegion();
      if (current == nullptr) DropParallel();  // no region follows: the rest is read in order, alone
      StartInOrder(current != nullptr ? current->EndBit : kNoLimit);
      continue;
    }
    const std::uint32_t n = std::min(r->OutputSize - static_cast<std::uint32_t>(RegionGiven), count - got);
    std::memcpy(destination + got, r->Output + RegionGiven, n);
    Given.Add(destination + got, n);
    got += n;
    RegionGiven += n;
    Handed += n;
    FromRegions += n;
    ProgressAt =
        r->BeginBit / 8 + static_cast<std::int64_t>(static_cast<double>(r->EndBit / 8 - r->BeginBit / 8) *
                                                    static_cast<double>(RegionGiven) /
                                                    std::max<std::uint32_t>(r->OutputSize, 1));
    if (RegionGiven < r->OutputSize) continue;
    GivenAdler = static_cast<std::uint32_t>(
        adler32_combine(GivenAdler, r->Adler, static_cast<z_off_t>(r->OutputSize % 65521)));
    if (r->Ends == TRegionEnd::StreamEnd) InOrder.State = TStreamState::Ended;
    const std::int64_t end = r->EndBit;
    Parallel->Advance();
    RegionBegins(end);
    In.ZipPos = end / 8;  // reading in order would go on from here
  }
  return got;
}

// The engines reading in order have given all of the current region: the next region's output is used
// where they ended exactly at its start at the end of a block, else they read it too.
void TZipReader::AfterRegionReadInOrder() {
  const bool boundary = InOrder.AtLimitBlockEnd();
  const std::uint32_t adler = boundary ? InOrder.Adler() : 0;
  Parallel->Advance();  // read in order: its own output is not needed
  const TRegion* next = Parallel->WaitForRegion();
  if (next == nullptr) {
    DropParallel();  // no region follows: reading in order goes on to the end, alone
    return;
  }
  // (A region that ended early keeps the end it was given, which a block found later may not begin at:
  // where reading in order stands is checked against where the next region begins.)
  if (boundary && next->BeginBit == InOrder.LimitBit()) {
    // Reading in order stands exactly where the next region begins: a place to start from, and its window.
    GivenAdler = adler;
    RegionBegins(next->BeginBit);
    if (Parallel->Usable(RegionStart) != nullptr) {
      Mode = TMode::FromRegion;
      return;
    }
  }
  InOrder.ReadToRegionEnd(next->EndBit);
}

// A region begins at compressed bit `at` with nothing of it handed over yet: what reading in order
// needs there, should it come to that.
void TZipReader::RegionBegins(std::int64_t at) {
  RegionStart.Bit = at;
  RegionStart.Out = Handed;
  RegionStart.Adler = GivenAdler;
  Given.CopyTo(RegionStart, static_cast<std::uint32_t>(std::min<std::int64_t>(Handed, kDeflateWindow)));
  RegionGiven = 0;
  ProgressAt = at / 8;
}

// Reads in order from the start of the current region, as far as bit `limit` (the region's end; kNoLimit
// once there is no parallel reader), the bytes of it already handed over given again without being kept.
void TZipReader::StartInOrder(std::int64_t limit) {
  Mode = Parallel ? TMode::InOrderToRegion : TMode::InOrderToEnd;
  // (Never short of where reading begins: the byte that holds the first bit is read whatever follows.)
  if (Parallel)
    InOrder.ReadToRegionEnd(std::max(limit, RegionStart.Bit));
  else
    InOrder.ReadToStreamEnd();
  InOrder.StartAt(RegionStart, Handed);
}

void TZipReader::VerifyStreamEnd() {
  if (Failed) std::rethrow_exception(Failed);
  try {
    CheckStreamEnd();
  } catch (...) {
    Failed = std::current_exception();
    throw;
  }
}

// The last byte up to Size has been fetched. If the stream ends there, make sure it ends with a
// correct Adler-32, reading the few compressed bytes that remain even from the next block. inflate
// gets no room for output, so a stream that goes on (a size smaller than the data) loses nothing. A
// file that ends before the stream shows either is cut short.
void TZipReader::CheckStreamEnd() {
  // With regions: where a region that can be used goes on past Size, or the stream has ended, there is
  // nothing to look at. Anything else is judged in order, from the region's start, and the rest of the
  // stream is read in order too.
  if (Parallel) {
    if (InOrder.State == TStreamState::Ended) return;
    const bool fromRegion = Mode == TMode::FromRegion;
    if (fromRegion) {
      const TRegion* r = Parallel->Usable(RegionStart);
      if (r != nullptr && RegionGiven < r->OutputSize) return;
    }
    // Reading in order starts while the parallel reader is still there to give way, should memory be short.
    if (fromRegion) StartInOrder(kNoLimit);
    DropParallel();
  }
  InOrder.CheckStreamEnd();
}

void TZipReader::ReadToEnd(std::uint8_t* space, std::uint32_t size, const std::function<void()>& progress) {
  if (Failed) std::rethrow_exception(Failed);
  InOrder.RaiseHeldFailure();
  while (InOrder.State == TStreamState::Going) {
    const std::uint32_t got = ReadBufferZip(space, size);
    if (progress) progress();
    if (got < size) break;
  }
  if (InOrder.State == TStreamState::Cut) throw EndOfDataError(kBeyondEofZip);
}
