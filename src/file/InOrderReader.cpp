#include "InOrderReader.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "Container.h"
#include "Error.h"
#include "Memory.h"
#include "Messages.h"

void TInOrderReader::Reset() noexcept {
  State = TStreamState::Going;
  HeldFailure.reset();
  EngineOut = 0;
  Fast = false;
  Engine = TEngine::ZlibFromStart;
  FastEngine.reset();
  HeldByte.reset();
  Points.reset();
  Raw.reset();
  ReadToStreamEnd();
}

void TInOrderReader::Restart(const TInflateOptions& options) {
  Reset();
  PointInterval = options.AccessPointInterval;
  // The faster engine needs to read the data again when zlib takes over: not from a pipe. (A build with
  // zlib alone has none.)
  if (options.AllowFastInflate && !In.File.Stream) FastEngine = OrOutOfMemory(FastInflate::Create);
  Fast = FastEngine != nullptr;
  Engine = Fast ? TEngine::Fast : TEngine::ZlibFromStart;
  Points.emplace(PointInterval);
}

void TInOrderReader::FirstTwoBytes(std::uint8_t header[2]) {
  if (In.File.Stream) {
    // A pipe cannot be read again: its first block is read as the first read would, and stays for it
    // (a block shorter than a whole one is the end of the pipe).
    if (In.ZStream.avail_in == 0) NextZipBlock();
    if (In.ZStream.avail_in < 2) throw EndOfDataError(kBeyondEofZip);
    std::memcpy(header, In.ZStream.next_in, 2);
  } else {
    if (In.DiskSize < container::kHeaderSize + 2) throw EndOfDataError(kBeyondEofZip);
    In.File.ReadExactlyAt(In.Start + container::kHeaderSize, header, 2, kReadBufferZip);
  }
}

void TInOrderReader::StartAt(const TAccessPoint& point, std::int64_t handed) {
  GivingWay([&] {
    State = TStreamState::Going;
    HeldFailure.reset();
    HeldByte.reset();
    In.ZipPos = point.Bit / 8;
    In.ZStream.avail_in = 0;
    EngineOut = point.Out;
    FastEngine.reset();
    Raw.reset();
    Engine = TEngine::ZlibFromStart;  // until the engine for this place is set up
    // Where the block begins within a byte, the engines take that byte's last bits.
    const auto startBit = static_cast<unsigned>(point.Bit % 8);
    if (startBit != 0) NextZipBlock();
    if (Fast) {
      FastEngine = OrOutOfMemory(FastInflate::Create);
      std::uint8_t first = 0;
      if (startBit != 0) {
        first = *In.ZStream.next_in++;
        --In.ZStream.avail_in;
      }
      FastEngine->StartAt(point.Window.get(), point.WindowSize, point.Adler, point.Out, first, startBit);
      Points.emplace(PointInterval, &point);
      Engine = TEngine::Fast;
    } else {
      Raw.emplace(In.ZStream, point);
      Engine = TEngine::ZlibFromPoint;
    }
    std::uint8_t scratch[16384];
    while (EngineOut < handed) {
      const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(handed - EngineOut, sizeof scratch));
      if (Read(scratch, n) != n) throw Error(kInflateError);
    }
  });
}

// What reading in order needs (its engines, their windows) it takes in one of the steps that set them up
// (StartAt, TakeOverWithZlib); reading on allocates nothing. Where such a step finds no memory while
// others hold some (the parallel reader), they give way, and the step runs again.
void TInOrderReader::GivingWay(const std::function<void()>& step) {
  try {
    step();
    return;
  } catch (const std::exception& e) {
    if (!IsOutOfMemory(e) || !GiveWay()) throw;
  }
  step();
}

bool TInOrderReader::AtLimitBlockEnd() const {
  if (HeldByte) return false;
  std::uint32_t held = 0;
  switch (Engine) {
    case TEngine::Fast:
      if (!FastEngine->AtBlockEnd(EngineOut, held)) return false;
      break;
    case TEngine::ZlibFromPoint:
      if (!Raw->AtBlockEnd(held)) return false;
      break;
    case TEngine::ZlibFromStart:
      return false;
  }
  return 8 * (In.ZipPos - In.ZStream.avail_in) - held == Limit;
}

std::uint32_t TInOrderReader::Adler() const {
  if (Engine == TEngine::Fast) {
    FastInflate::BlockStart start{};
    FastEngine->AtBlockStart(start);
    return start.Adler;
  }
  return Raw->RunningAdler();
}

bool TInOrderReader::TookLimitByte() const {
  const std::int64_t limit = LimitByte();
  return limit < In.DiskSize && In.ZipPos >= limit && In.ZStream.avail_in == 0;
}

// The byte that holds the region's last bit, read in order as the region's last.
std::int64_t TInOrderReader::LimitByte() const {
  return Limit == kNoLimit ? kNoLimit : (Limit + 7) / 8;
}

// The faster engine does the work while it is trusted; zlib redoes any refill it doubts, and all after.
std::uint32_t TInOrderReader::Read(std::uint8_t* destination, std::uint32_t count) {
  std::uint32_t got = 0;
  if (!(Engine == TEngine::Fast && ReadBufferFast(destination, count, &got)))
    got = ReadBufferZlib(destination, count);
  EngineOut += got;
  return got;
}

void TInOrderReader::RaiseHeldFailure() const {
  if (HeldFailure) throw Error(HeldFailure->Message);
}

// Reads the next block of compressed data into ZipBuffer; false when the file has no more. A pipe is
// read until its writers close it; a file only as far as it was long when opened, and one that has
// shrunk since is an error.
bool TInOrderReader::NextZipBlock() {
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
bool TInOrderReader::Inflate() {
  // Toward a region's end, zlib comes back at each block's end, so that it is seen to stand there.
  const bool raw = Engine == TEngine::ZlibFromPoint;
  const int result =
      raw ? Raw->Inflate(In.ZStream, ToRegion ? Z_BLOCK : Z_NO_FLUSH) : inflate(&In.ZStream, Z_NO_FLUSH);
  if (result == Z_STREAM_END) State = TStreamState::Ended;
  // A stream that asks for a preset dictionary can give nothing more. Z_BUF_ERROR only says that no
  // progress was possible.
  else if (result == Z_NEED_DICT || (result < 0 && result != Z_BUF_ERROR))
    return Hold(ZlibFailure(result, kInflateError),
                raw ? Raw->CheckFailed()
                    : result == Z_DATA_ERROR && In.ZStream.msg != nullptr &&
                          std::strcmp(In.ZStream.msg, "incorrect data check") == 0);
  return true;
}

bool TInOrderReader::Hold(const char* message, bool checkOnly) {
  HeldFailure = THeldFailure{message, checkOnly};
  return false;
}

bool TInOrderReader::ReadBufferFast(std::uint8_t* destination, std::uint32_t count, std::uint32_t* got) {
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
    if (step == TStep::NoProgress && TookLimitByte()) break;  // the end of the region read in order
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
TInOrderReader::TStep TInOrderReader::StepFast(std::uint8_t*& out, std::uint32_t& outAvail, bool haveInput,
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
void TInOrderReader::TakeOverWithZlib() {
  FastEngine.reset();
  Engine = TEngine::ZlibFromStart;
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
      Engine = TEngine::ZlibFromPoint;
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
std::uint32_t TInOrderReader::ReadBufferZlib(std::uint8_t* destination, std::uint32_t count) {
  if (HeldFailure && count > 0) throw Error(HeldFailure->Message);
  In.ZStream.next_out = destination;
  In.ZStream.avail_out = count;
  while (In.ZStream.avail_out > 0 && State != TStreamState::Ended) {
    if (In.ZStream.avail_in == 0 && !NextZipBlock()) {
      // The file has ended, but inflate may still hold output: a match that straddled the last refill.
      const uInt before = In.ZStream.avail_out;
      if (!Inflate()) break;
      if (In.ZStream.avail_out == before && State != TStreamState::Ended) {
        if (!TookLimitByte())
          State = TStreamState::Cut;  // the end of the file, not of a region read in order
        break;
      }
      continue;
    }
    if (!Inflate()) break;
  }
  if (HeldFailure && In.ZStream.avail_out > 0) throw Error(HeldFailure->Message);
  return count - In.ZStream.avail_out;
}

// The last byte up to Size has been fetched. If the stream ends there, make sure it ends with a
// correct Adler-32, reading the few compressed bytes that remain even from the next block. inflate
// gets no room for output, so a stream that goes on (a size smaller than the data) loses nothing. A
// file that ends before the stream shows either is cut short.
void TInOrderReader::CheckStreamEnd() {
  // A wrong Adler-32 right at Size fails the read that fetched the last byte; damage further on is held
  // for VerifyComplete. zlib may have met either already, or meet it as it takes over from the faster
  // engine.
  const auto heldFailure = [&] {
    if (HeldFailure && HeldFailure->CheckOnly) throw Error(HeldFailure->Message);
    return HeldFailure.has_value();
  };
  if (heldFailure()) return;
  if (Engine == TEngine::Fast && CheckStreamEndFast()) return;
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

// The same with the faster engine, which has no way to look on without output room: a byte that it
// gives is held for the next refill. zlib, given no room, reads at most the one code past Size: where the
// engine has used up the whole file to give that byte, only zlib can tell whether it would have too (the
// file then ends before the stream shows). False when zlib has taken over and must judge.
bool TInOrderReader::CheckStreamEndFast() {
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
