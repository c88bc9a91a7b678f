#include "ZipReader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "Container.h"
#include "Error.h"
#include "Memory.h"
#include "Messages.h"

void TZipReader::Reset() noexcept {
  Parallel.reset();
  Mode = TMode::InOrderToEnd;
  Limit = kNoLimit;
  State = TStreamState::Going;
  HeldFailure.reset();
  Failed = nullptr;
  Handed = EngineOut = FromRegions = 0;
  FastAllowed = false;
  FastEngine.reset();
  HeldByte.reset();
  Points.reset();
  Raw.reset();
}

void TZipReader::Restart(const TInflateOptions& options) {
  Reset();
  PointInterval = options.AccessPointInterval;
  // What reading in order needs comes first: where memory is short, other threads go without it. The
  // faster engine needs to read the data again when zlib takes over: not from a pipe. (A build with zlib
  // alone has none.)
  if (options.AllowFastInflate && !In.File.Stream) FastEngine = OrOutOfMemory(FastInflate::Create);
  FastAllowed = FastEngine != nullptr;
  Points.emplace(PointInterval);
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
                                                    threads, FastAllowed, options.InflatePartSize);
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
  Limit = kNoLimit;
}

bool TZipReader::HeaderAccepted() {
  std::uint8_t header[2];
  if (In.File.Stream) {
    // A pipe cannot be read again: its first block is read as the first read would, and stays for it
    // (a block shorter than a whole one is the end of the pipe).
    if (In.ZStream.avail_in == 0) NextZipBlock();
    if (In.ZStream.avail_in < sizeof header) throw EndOfDataError(kBeyondEofZip);
    std::memcpy(header, In.ZStream.next_in, sizeof header);
  } else {
    if (In.DiskSize < container::kHeaderSize + std::int64_t{sizeof header})
      throw EndOfDataError(kBeyondEofZip);
    In.File.ReadExactlyAt(In.Start + container::kHeaderSize, header, sizeof header, kReadBufferZip);
  }
  return container::ZlibHeaderAccepted(header[0], header[1]);
}

std::uint32_t TZipReader::ReadBufferZip(std::uint8_t* destination, std::uint32_t count) {
  if (Failed) std::rethrow_exception(Failed);
  try {
    if (Mode != TMode::InOrderToEnd) return ReadWithRegions(destination, count);
    const std::uint32_t got = ReadInOrder(destination, count);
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
  while (got < count && State != TStreamState::Ended) {
    if (Mode == TMode::InOrderToEnd) {
      const std::uint32_t n = ReadInOrder(destination + got, count - got);
      Handed += n;
      got += n;
      break;
    }
    if (Mode == TMode::InOrderToRegion) {
      const std::uint32_t want = count - got;
      const std::uint32_t n = ReadInOrder(destination + got, want);
      Given.Add(destination + got, n);
      Handed += n;
      got += n;
      // The engine stops short where the data have ended, or at the end of the region, having given all
      // it can from the region's data (it may have taken them all long before).
      if (n == want || !AtLimit()) break;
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
    if (r->Ends == TRegionEnd::StreamEnd) State = TStreamState::Ended;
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
  const bool boundary = InOrderAtBlockBoundary();
  const std::uint32_t adler = boundary ? InOrderAdler() : 0;
  Parallel->Advance();  // read in order: its own output is not needed
  const TRegion* next = Parallel->WaitForRegion();
  if (next == nullptr) {
    DropParallel();  // no region follows: reading in order goes on to the end, alone
    return;
  }
  // (A region that ended early keeps the end it was given, which a block found later may not begin at:
  // where reading in order stands is checked against where the next region begins.)
  if (boundary && next->BeginBit == Limit) {
    // Reading in order stands exactly where the next region begins: a place to start from, and its window.
    GivenAdler = adler;
    RegionBegins(next->BeginBit);
    if (Parallel->Usable(RegionStart) != nullptr) {
      Mode = TMode::FromRegion;
      return;
    }
  }
  Limit = next->EndBit;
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
  GivingWay([&] {
    Mode = Parallel ? TMode::InOrderToRegion : TMode::InOrderToEnd;
    // (Never short of where reading begins: the byte that holds the first bit is read whatever follows.)
    Limit = Parallel ? std::max(limit, RegionStart.Bit) : kNoLimit;
    State = TStreamState::Going;
    HeldFailure.reset();
    HeldByte.reset();
    In.ZipPos = RegionStart.Bit / 8;
    In.ZStream.avail_in = 0;
    EngineOut = RegionStart.Out;
    FastEngine.reset();
    Raw.reset();
    // Where the region begins within a byte, the engines take that byte's last bits.
    const auto startBit = static_cast<unsigned>(RegionStart.Bit % 8);
    if (startBit != 0) NextZipBlock();
    if (FastAllowed) {
      FastEngine = OrOutOfMemory(FastInflate::Create);
      std::uint8_t first = 0;
      if (startBit != 0) {
        first = *In.ZStream.next_in++;
        --In.ZStream.avail_in;
      }
      FastEngine->StartAt(RegionStart.Window.get(), RegionStart.WindowSize, RegionStart.Adler,
                          RegionStart.Out, first, startBit);
      Points.emplace(PointInterval, &RegionStart);
    } else {
      Raw.emplace(In.ZStream, RegionStart);
    }
    std::uint8_t scratch[16384];
    while (EngineOut < Handed) {
      const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(Handed - EngineOut, sizeof scratch));
      if (ReadInOrder(scratch, n) != n) throw Error(kInflateError);
    }
  });
}

// What reading in order needs (its engines, their windows) it takes in one of the steps that set them up
// (StartInOrder, TakeOverWithZlib); reading on allocates nothing. Where such a step finds no memory while
// the parallel reader holds some, the parallel reader gives way: its memory and threads are released, the
// rest is read in order alone, and the step runs again.
void TZipReader::GivingWay(const std::function<void()>& step) {
  try {
    step();
    return;
  } catch (const std::exception& e) {
    if (!Parallel || !IsOutOfMemory(e)) throw;
  }
  DropParallel();
  step();
}

// At the end of a block whose successor begins exactly at the bit where reading in order stopped (the
// end of the region read): where the next region can begin.
bool TZipReader::InOrderAtBlockBoundary() const {
  if (HeldByte) return false;
  std::uint32_t held = 0;
  if (FastEngine) {
    if (!FastEngine->AtBlockEnd(EngineOut, held)) return false;
  } else if (!Raw || !Raw->AtBlockEnd(held)) {
    return false;
  }
  return 8 * (In.ZipPos - In.ZStream.avail_in) - held == Limit;
}

std::uint32_t TZipReader::InOrderAdler() const {
  if (FastEngine) {
    FastInflate::BlockStart start{};
    FastEngine->AtBlockStart(start);
    return start.Adler;
  }
  return Raw->RunningAdler();
}

// The engine reading in order has taken every byte up to the end of the region it is in.
bool TZipReader::AtLimit() const {
  const std::int64_t limit = LimitByte();
  return limit < In.DiskSize && In.ZipPos >= limit && In.ZStream.avail_in == 0;
}

// The byte that holds the region's last bit, read in order as the region's last.
std::int64_t TZipReader::LimitByte() const {
  return Limit == kNoLimit ? kNoLimit : (Limit + 7) / 8;
}

// Inflates up to `count` bytes; fewer only when the data have ended (the stream, or the file), or the
// region read in order has. The faster engine does the work while it is trusted; zlib redoes any refill
// it doubts, and all after.
std::uint32_t TZipReader::ReadInOrder(std::uint8_t* destination, std::uint32_t count) {
  std::uint32_t got = 0;
  if (!(FastEngine && ReadBufferFast(destination, count, &got))) got = ReadBufferZlib(destination, count);
  EngineOut += got;
  return got;
}

// Reads the next block of compressed data into ZipBuffer; false when the file has no more. A pipe is
// read until its writers close it; a file only as far as it was long when opened, and one that has
// shrunk since is an error.
bool TZipReader::NextZipBlock() {
  std::uint32_t n = 0;
  if (In.File.Stream) {
    n = In.File.Read(In.ZipBuffer, In.CacheSize);
    In.DiskSize += n;
    if (n == 0) return false;
  } else {
    // Reading with regions: in order only as far as the region ends. The blocks are those of a reader
    // from the stream's start (CacheSize bytes from byte 8), wherever reading in order began, and a block
    // that a region's end cuts short is known to be whole in the file: a file that has shrunk fails the
    // same read on any number of threads.
    const std::int64_t stop = std::min(In.DiskSize, LimitByte());
    if (In.ZipPos >= stop) return false;
    const std::int64_t blockEnd =
        std::min(In.DiskSize, container::kHeaderSize +
                                  ((In.ZipPos - container::kHeaderSize) / In.CacheSize + 1) * In.CacheSize);
    const std::int64_t to = std::min(blockEnd, stop);
    n = static_cast<std::uint32_t>(to - In.ZipPos);
    In.File.ReadExactlyAt(In.Start + In.ZipPos, In.ZipBuffer, n, kReadBufferZip);
    if (to < blockEnd) {
      std::uint8_t last = 0;
      In.File.ReadExactlyAt(In.Start + blockEnd - 1, &last, 1, kReadBufferZip);
    }
  }
  In.ZStream.next_in = In.ZipBuffer;
  In.ZStream.avail_in = n;
  In.ZipPos += n;
  return true;
}

// One call of inflate. False when it failed: the failure is then held.
bool TZipReader::Inflate() {
  // Toward a region's end, zlib comes back at each block's end, so that it is seen to stand there.
  const int result = Raw ? Raw->Inflate(In.ZStream, Mode == TMode::InOrderToRegion ? Z_BLOCK : Z_NO_FLUSH)
                         : inflate(&In.ZStream, Z_NO_FLUSH);
  if (result == Z_STREAM_END) State = TStreamState::Ended;
  // A stream that asks for a preset dictionary can give nothing more. Z_BUF_ERROR only says that no
  // progress was possible.
  else if (result == Z_NEED_DICT || (result < 0 && result != Z_BUF_ERROR))
    return Hold(ZlibFailure(result, kInflateError),
                Raw ? Raw->CheckFailed()
                    : result == Z_DATA_ERROR && In.ZStream.msg != nullptr &&
                          std::strcmp(In.ZStream.msg, "incorrect data check") == 0);
  return true;
}

bool TZipReader::Hold(const char* message, bool checkOnly) {
  HeldFailure = THeldFailure{message, checkOnly};
  return false;
}

bool TZipReader::ReadBufferFast(std::uint8_t* destination, std::uint32_t count, std::uint32_t* got) {
  std::uint8_t* out = destination;
  std::uint32_t outAvail = count;
  if (HeldByte && outAvail > 0) {
    *out++ = *HeldByte;
    --outAvail;
    HeldByte.reset();
  }
  while (outAvail > 0 && State != TStreamState::Ended) {
    const bool haveInput = In.ZStream.avail_in > 0 || NextZipBlock();
    const bool seeking = Points->Seeking(EngineOut + (out - destination));
    const TStep step = StepFast(out, outAvail, haveInput, seeking ? FastEngine->SeekingSlice() : UINT32_MAX);
    if (step == TStep::NoProgress && AtLimit()) break;  // the end of the region read in order
    if (step != TStep::Progress) {
      Points->Abandoned();
      TakeOverWithZlib();
      return false;
    }
    if (seeking)
      Points->Look(*FastEngine, EngineOut, destination, out, 8 * (In.ZipPos - In.ZStream.avail_in));
  }
  *got = count - outAvail;
  Points->Delivered(destination, *got);
  return true;
}

// One step of the faster engine, given at most `inLimit` bytes of input. Where it doubts, or makes no
// progress (the file ended before the stream did, say), zlib must judge.
TZipReader::TStep TZipReader::StepFast(std::uint8_t*& out, std::uint32_t& outAvail, bool haveInput,
                                       std::uint32_t inLimit) {
  const std::uint8_t* in = In.ZStream.next_in;
  const std::uint32_t inBefore = haveInput ? In.ZStream.avail_in : 0;
  const std::uint32_t slice = std::min(inBefore, inLimit);
  std::uint32_t inAvail = slice;
  const std::uint32_t outBefore = outAvail;
  const FastInflate::Status status = FastEngine->Inflate(in, inAvail, out, outAvail);
  In.ZStream.next_in = const_cast<Bytef*>(in);
  In.ZStream.avail_in = inBefore - (slice - inAvail);
  if (status == FastInflate::Status::Finished) State = TStreamState::Ended;
  if (status == FastInflate::Status::Doubt) return TStep::Doubt;
  return State == TStreamState::Ended || inAvail != slice || outAvail != outBefore ? TStep::Progress
                                                                                   : TStep::NoProgress;
}

// zlib takes over from the last access point, or where there is none from the start of the stream: it
// reads the compressed data again from there and inflates, without keeping them, the bytes up to those
// the engines have given; from there on every result is its own. Bytes it cannot give again mean that
// the faster engine took data that zlib refuses.
void TZipReader::TakeOverWithZlib() {
  FastEngine.reset();
  HeldByte.reset();
  State = TStreamState::Going;
  const TAccessPoint* point = Points->Last();
  std::int64_t from = container::kHeaderSize, left = EngineOut;
  if (point != nullptr) {
    from = point->Bit / 8;
    left = EngineOut - point->Out;
  }
  GivingWay([&] {
    In.ZipPos = from;
    In.ZStream.avail_in = 0;
    if (point != nullptr) {
      // The point's byte comes first; where the point lies within it, zlib takes that byte's last bits.
      if (point->Bit % 8 != 0) NextZipBlock();
      Raw.emplace(In.ZStream, *point);
    }
  });
  std::uint8_t scratch[16384];
  while (left > 0) {
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(left, sizeof scratch));
    if (ReadBufferZlib(scratch, n) != n) throw Error(kInflateError);
    left -= n;
  }
}

// zlib reads on after the bytes asked for as far as its input lets it (through a block's end and the next
// block's header, say), and how far that is depends on where the blocks of compressed data end. A failure
// met there is held, not raised: it is raised by the next read that wants bytes past it, so that every
// path through the data (either engine, a takeover from any point) delivers the same bytes before it.
std::uint32_t TZipReader::ReadBufferZlib(std::uint8_t* destination, std::uint32_t count) {
  if (HeldFailure && count > 0) throw Error(HeldFailure->Message);
  In.ZStream.next_out = destination;
  In.ZStream.avail_out = count;
  while (In.ZStream.avail_out > 0 && State != TStreamState::Ended) {
    if (In.ZStream.avail_in == 0 && !NextZipBlock()) {
      // The file has ended, but inflate may still hold output: a match that straddled the last refill.
      const uInt before = In.ZStream.avail_out;
      if (!Inflate()) break;
      if (In.ZStream.avail_out == before && State != TStreamState::Ended) {
        if (!AtLimit()) State = TStreamState::Cut;  // the end of the file, not of a region read in order
        break;
      }
      continue;
    }
    if (!Inflate()) break;
  }
  if (HeldFailure && In.ZStream.avail_out > 0) throw Error(HeldFailure->Message);
  return count - In.ZStream.avail_out;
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
    if (State == TStreamState::Ended) return;
    const bool fromRegion = Mode == TMode::FromRegion;
    if (fromRegion) {
      const TRegion* r = Parallel->Usable(RegionStart);
      if (r != nullptr && RegionGiven < r->OutputSize) return;
    }
    // Reading in order starts while the parallel reader is still there to give way, should memory be short.
    if (fromRegion) StartInOrder(kNoLimit);
    DropParallel();
  }
  // A wrong Adler-32 right at Size fails the read that fetched the last byte; damage further on is held
  // for VerifyComplete. zlib may have met either already, or meet it as it takes over from the faster
  // engine.
  const auto heldFailure = [&] {
    if (HeldFailure && HeldFailure->CheckOnly) throw Error(HeldFailure->Message);
    return HeldFailure.has_value();
  };
  if (heldFailure()) return;
  if (FastEngine && CheckStreamEndFast()) return;
  if (heldFailure()) return;
  std::uint8_t noRoom = 0;
  In.ZStream.next_out = &noRoom;
  In.ZStream.avail_out = 0;
  while (State != TStreamState::Ended) {
    if (In.ZStream.avail_in == 0 && !NextZipBlock()) {
      State = TStreamState::Cut;
      return;
    }
    if (!Inflate()) {
      if (HeldFailure->CheckOnly) throw Error(HeldFailure->Message);
      return;
    }
    if (State != TStreamState::Ended && In.ZStream.avail_in > 0) return;  // more output follows
  }
}

void TZipReader::ReadToEnd(std::uint8_t* space, std::uint32_t size, const std::function<void()>& progress) {
  if (Failed) std::rethrow_exception(Failed);
  if (HeldFailure) throw Error(HeldFailure->Message);
  while (State == TStreamState::Going) {
    const std::uint32_t got = ReadBufferZip(space, size);
    if (progress) progress();
    if (got < size) break;
  }
  if (State == TStreamState::Cut) throw EndOfDataError(kBeyondEofZip);
}

// The same with the faster engine, which has no way to look on without output room: a byte that it
// gives is held for the next refill. zlib, given no room, reads at most the one code past Size: where the
// engine has used up the whole file to give that byte, only zlib can tell whether it would have too (the
// file then ends before the stream shows). False when zlib has taken over and must judge.
bool TZipReader::CheckStreamEndFast() {
  while (State != TStreamState::Ended && !HeldByte) {
    const bool haveInput = In.ZStream.avail_in > 0 || NextZipBlock();
    std::uint8_t byte = 0;
    std::uint8_t* out = &byte;
    std::uint32_t outAvail = 1;
    if (StepFast(out, outAvail, haveInput, UINT32_MAX) != TStep::Progress) {
      TakeOverWithZlib();
      return false;
    }
    if (outAvail == 0) HeldByte = byte;
  }
  if (HeldByte && In.ZStream.avail_in == 0 && In.ZipPos >= In.DiskSize) {
    TakeOverWithZlib();
    return false;
  }
  return true;
}
