#include "ZipReader.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "Error.h"
#include "Memory.h"
#include "libLargeCachedFile.h"

namespace {

constexpr const char* kInflateError = "Inflate error in TLargeCachedFile.ReadBufferZip";
constexpr const char* kBeyondEofZip = "Read beyond EOF in TLargeCachedFile.ReadBufferZip";
constexpr std::uint32_t kWindow = 32768;  // deflate's farthest reach back
// While an access point is sought the faster engine gets its input in slices that end at a block's
// end or within a header now and then: there it stops at a block's start (after a few hundred slices in
// zlib's streams, whose blocks hold at most 16K codes). A seek ends after kHuntSlices slices without
// one; the next begins twice as far on as the last, so that a stream whose blocks are huge, or whose
// headers are a few bits (fixed codes), costs little time in seeking.
constexpr std::uint32_t kHuntSlices = 2048;

std::unique_ptr<std::uint8_t[]> NewWindow() {
  return OrOutOfMemory([] { return std::make_unique<std::uint8_t[]>(kWindow); });
}

// One read that must bring every byte asked for: a file that shrank while open is an error, never
// stale buffer contents.
void ReadExactly(os::Handle h, std::uint8_t* buffer, std::uint32_t count, const char* where) {
  std::uint32_t done = 0;
  CheckOs(os::Read(h, buffer, count, &done));
  if (done != count) throw Error(std::string("Short read in ") + where);
}

}  // namespace

void TZipReader::Restart(bool fast, std::int64_t pointInterval) {
  StreamEnded = false;
  Cut = false;
  Failure = nullptr;
  FailureIsCheck = false;
  Fast = fast ? OrOutOfMemory(FastInflate::Create) : nullptr;
  Inflated = 0;
  HasHeld = false;
  Point.Bit = Pending.Bit = -1;
  HistoryEnd = 0;
  PointInterval = NextPointAt = Backoff = pointInterval;
  HuntLeft = 0;
  Raw = InTrailer = false;
}

// Reads the next block of compressed data into ZipBuffer; false when the file has no more. A pipe is
// read until its writers close it; a file only as far as it was long when opened, and one that has
// shrunk since is an error.
bool TZipReader::NextZipBlock() {
  std::uint32_t n = 0;
  if (File.LargeFile->Stream) {
    CheckOs(os::Read(File.LargeFile->Handle, File.ZipBuffer.get(), File.CacheSize, &n));
    File.DiskSize += n;
    if (n == 0) return false;
  } else {
    if (File.ZipPos >= File.DiskSize) return false;
    n = File.ZipPos + File.CacheSize <= File.DiskSize
            ? File.CacheSize
            : static_cast<std::uint32_t>(File.DiskSize - File.ZipPos);
    ReadExactly(File.LargeFile->Handle, File.ZipBuffer.get(), n, "TLargeCachedFile.ReadBufferZip");
  }
  File.ZStream.next_in = File.ZipBuffer.get();
  File.ZStream.avail_in = n;
  File.ZipPos += n;
  return true;
}

// One call of inflate. False when it failed: Failure then says how, and FailureIsCheck whether the data
// ended where they should and only their Adler-32 was wrong.
bool TZipReader::Inflate() {
  if (Raw) return InflateRaw();
  const int result = inflate(&File.ZStream, Z_NO_FLUSH);
  if (result == Z_STREAM_END) StreamEnded = true;
  // A stream that asks for a preset dictionary can give nothing more. Z_BUF_ERROR only says that no
  // progress was possible.
  else if (result == Z_NEED_DICT || (result < 0 && result != Z_BUF_ERROR))
    return Fail(ZlibFailure(result, kInflateError),
                result == Z_DATA_ERROR && File.ZStream.msg != nullptr &&
                    std::strcmp(File.ZStream.msg, "incorrect data check") == 0);
  return true;
}

bool TZipReader::Fail(const char* message, bool check) {
  Failure = message;
  FailureIsCheck = check;
  return false;
}

// Inflate for zlib started at an access point on the raw deflate data: the same results as inflating
// the whole stream, the trailer's check included.
bool TZipReader::InflateRaw() {
  z_stream& z = File.ZStream;
  if (!InTrailer) {
    const Bytef* from = z.next_out;
    const int result = inflate(&z, Z_NO_FLUSH);
    const auto given = static_cast<std::uint32_t>(z.next_out - from);
    RawAdler = FastInflate::Adler32(RawAdler, from, given);
    RawOut += given;
    if (result < 0 && result != Z_BUF_ERROR) return Fail(ZlibFailure(result, kInflateError), false);
    if (result != Z_STREAM_END) return true;
    InTrailer = true;
  }
  for (; TrailerHave < 4 && z.avail_in > 0; ++TrailerHave, ++z.next_in, --z.avail_in)
    Trailer = Trailer << 8 | *z.next_in;
  if (TrailerHave < 4) return true;
  // The combination needs the second part's length only modulo 65521, which keeps it within any z_off_t.
  if (Trailer != adler32_combine(Point.Adler, RawAdler, static_cast<z_off_t>(RawOut % 65521)))
    return Fail(kInflateError, true);
  StreamEnded = true;
  return true;
}

// Inflates up to `count` bytes; fewer only when the data have ended (the stream, or the file). The
// faster engine does the work while it is trusted; zlib redoes any refill it doubts, and all after.
std::uint32_t TZipReader::ReadBufferZip(std::uint8_t* destination, std::uint32_t count) {
  std::uint32_t got = 0;
  if (!(Fast && ReadBufferFast(destination, count, &got))) got = ReadBufferZlib(destination, count);
  Inflated += got;
  return got;
}

bool TZipReader::ReadBufferFast(std::uint8_t* destination, std::uint32_t count, std::uint32_t* got) {
  std::uint8_t* out = destination;
  std::uint32_t outAvail = count;
  if (HasHeld && outAvail > 0) {
    *out++ = Held;
    --outAvail;
    HasHeld = false;
  }
  while (outAvail > 0 && !StreamEnded) {
    const bool haveInput = File.ZStream.avail_in > 0 || NextZipBlock();
    const bool seeking = Inflated + (out - destination) >= NextPointAt;
    if (!StepFast(out, outAvail, haveInput, seeking ? Fast->SeekingSlice() : UINT32_MAX)) {
      Pending.Bit = -1;
      TakeOverWithZlib();
      return false;
    }
    if (seeking) SeekPoint(destination, out);
  }
  *got = count - outAvail;
  if (Pending.Bit >= 0) {
    std::swap(Point, Pending);
    Pending.Bit = -1;
  }
  KeepHistory(destination, *got);
  return true;
}

// One step of the faster engine, given at most `inLimit` bytes of input; false when zlib must judge:
// the engine doubts, or it made no progress (the file ended before the stream did, say).
bool TZipReader::StepFast(std::uint8_t*& out, std::uint32_t& outAvail, bool haveInput,
                          std::uint32_t inLimit) {
  const std::uint8_t* in = File.ZStream.next_in;
  const std::uint32_t inBefore = haveInput ? File.ZStream.avail_in : 0;
  const std::uint32_t slice = std::min(inBefore, inLimit);
  std::uint32_t inAvail = slice;
  const std::uint32_t outBefore = outAvail;
  const FastInflate::Status status = Fast->Inflate(in, inAvail, out, outAvail);
  File.ZStream.next_in = const_cast<Bytef*>(in);
  File.ZStream.avail_in = inBefore - (slice - inAvail);
  if (status == FastInflate::Status::Finished) StreamEnded = true;
  return status != FastInflate::Status::Doubt && (StreamEnded || inAvail != slice || outAvail != outBefore);
}

// While a point is sought: where the engine has stopped at a block's start, that is the point
// (Pending until the refill is handed over). `out` ends the output given so far into `destination`.
void TZipReader::SeekPoint(const std::uint8_t* destination, const std::uint8_t* out) {
  const std::int64_t inRefill = out - destination, at = Inflated + inRefill;
  FastInflate::BlockStart start{};
  if (Fast->AtBlockStart(start) && start.TotalOut == static_cast<std::uint32_t>(at)) {
    if (!Pending.Window) Pending.Window = NewWindow();
    Pending.Bit = 8 * (File.ZipPos - File.ZStream.avail_in) - start.BitsHeld;
    Pending.Out = at;
    Pending.Adler = start.Adler;
    // The window: the output before the point, from this refill and before it from the history.
    Pending.WindowSize = static_cast<std::uint32_t>(std::min<std::int64_t>(at, kWindow));
    const auto fromRefill = static_cast<std::uint32_t>(std::min<std::int64_t>(inRefill, Pending.WindowSize));
    const std::uint32_t fromHistory = Pending.WindowSize - fromRefill;
    for (std::uint32_t i = 0; i < fromHistory; ++i)
      Pending.Window[i] = History[(HistoryEnd + kWindow - fromHistory + i) % kWindow];
    std::copy(out - fromRefill, out, Pending.Window.get() + fromHistory);
    NextPointAt = at + PointInterval;
    HuntLeft = 0;
    Backoff = PointInterval;
    return;
  }
  if (HuntLeft == 0) HuntLeft = kHuntSlices;  // a seek begins
  if (--HuntLeft == 0) {
    Backoff *= 2;
    NextPointAt = at + Backoff;
  }
}

// The ring of the last 32 KiB handed over gets the bytes of a refill.
void TZipReader::KeepHistory(const std::uint8_t* data, std::uint32_t count) {
  if (!History) History = NewWindow();
  if (count > kWindow) {
    data += count - kWindow;
    count = kWindow;
  }
  const std::uint32_t first = std::min(count, kWindow - HistoryEnd);
  std::copy(data, data + first, History.get() + HistoryEnd);
  std::copy(data + first, data + count, History.get());
  HistoryEnd = (HistoryEnd + count) % kWindow;
}

// zlib takes over from the last access point, or where there is none from the start of the stream: it
// reads the compressed data again from there and inflates, without keeping them, the bytes up to those
// already handed over; from there on every result is its own. Bytes it cannot give again mean that the
// faster engine took data that zlib refuses.
void TZipReader::TakeOverWithZlib() {
  Fast.reset();
  HasHeld = false;
  StreamEnded = false;
  std::int64_t from = 8, left = Inflated;
  if (Point.Bit >= 0) {
    from = Point.Bit / 8;
    left = Inflated - Point.Out;
  }
  std::int64_t at = 0;
  CheckOs(os::Seek(File.LargeFile->Handle, File.Start + from, &at));
  File.ZipPos = from;
  File.ZStream.avail_in = 0;
  if (Point.Bit >= 0) StartRawAtPoint();
  std::uint8_t scratch[16384];
  while (left > 0) {
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(left, sizeof scratch));
    if (ReadBufferZlib(scratch, n) != n) throw Error(kInflateError);
    left -= n;
  }
}

// zlib set to inflate raw deflate data from the access point, whose byte is the next to read: the
// window before it as its dictionary, and the bits of that byte that belong to the block.
void TZipReader::StartRawAtPoint() {
  z_stream& z = File.ZStream;
  int r = inflateReset2(&z, -15);
  if (r == Z_OK) r = inflateSetDictionary(&z, Point.Window.get(), Point.WindowSize);
  if (const int bits = static_cast<int>(Point.Bit % 8); r == Z_OK && bits != 0 && NextZipBlock()) {
    r = inflatePrime(&z, 8 - bits, *z.next_in >> bits);
    ++z.next_in;
    --z.avail_in;
  }
  if (r != Z_OK) throw Error(ZlibFailure(r, kInflateError));
  Raw = true;
  RawAdler = 1;
  RawOut = 0;
  InTrailer = false;
  Trailer = 0;
  TrailerHave = 0;
}

// zlib reads on after the bytes asked for as far as its input lets it (through a block's end and the next
// block's header, say), and how far that is depends on where the blocks of compressed data end. A failure
// met there is held, not raised: it is raised by the next read that wants bytes past it, so that every
// path through the data (either engine, a takeover from any point) delivers the same bytes before it.
std::uint32_t TZipReader::ReadBufferZlib(std::uint8_t* destination, std::uint32_t count) {
  if (Failure != nullptr && count > 0) throw Error(Failure);
  File.ZStream.next_out = destination;
  File.ZStream.avail_out = count;
  while (File.ZStream.avail_out > 0 && !StreamEnded) {
    if (File.ZStream.avail_in == 0 && !NextZipBlock()) {
      // The file has ended, but inflate may still hold output: a match that straddled the last refill.
      const uInt before = File.ZStream.avail_out;
      if (!Inflate()) break;
      if (File.ZStream.avail_out == before && !StreamEnded) {
        Cut = true;
        break;
      }
      continue;
    }
    if (!Inflate()) break;
  }
  if (Failure != nullptr && File.ZStream.avail_out > 0) throw Error(Failure);
  return count - File.ZStream.avail_out;
}

// The last byte up to Size has been fetched. If the stream ends there, make sure it ends with a
// correct Adler-32, reading the few compressed bytes that remain even from the next block. inflate
// gets no room for output, so a stream that goes on (a size smaller than the data) loses nothing. A
// file that ends before the stream shows either is cut short.
void TZipReader::VerifyStreamEnd() {
  // A wrong Adler-32 right at Size fails the read that fetched the last byte; damage further on is held
  // for VerifyComplete.
  if (Failure != nullptr) {
    if (FailureIsCheck) throw Error(Failure);
    return;
  }
  if (Fast && VerifyStreamEndFast()) return;
  std::uint8_t noRoom = 0;
  File.ZStream.next_out = &noRoom;
  File.ZStream.avail_out = 0;
  while (!StreamEnded) {
    if (File.ZStream.avail_in == 0 && !NextZipBlock()) {
      Cut = true;
      return;
    }
    if (!Inflate()) {
      if (FailureIsCheck) throw Error(Failure);
      return;
    }
    if (!StreamEnded && File.ZStream.avail_in > 0) return;  // more output follows: the data go on past Size
  }
}

void TZipReader::ReadToEnd(std::uint8_t* space, std::uint32_t size, const std::function<void()>& progress) {
  if (Failure != nullptr) throw Error(Failure);
  while (!StreamEnded && !Cut) {
    const std::uint32_t got = ReadBufferZip(space, size);
    if (progress) progress();
    if (got < size) break;
  }
  if (Cut) throw EndOfDataError(kBeyondEofZip);
}

// The same with the faster engine, which has no way to look on without output room: a byte that it
// gives is held for the next refill. zlib, given no room, reads at most the one code past Size: where the
// engine has used up the whole file to give that byte, only zlib can tell whether it would have too (the
// file then ends before the stream shows). False when zlib has taken over and must judge.
bool TZipReader::VerifyStreamEndFast() {
  while (!StreamEnded && !HasHeld) {
    const bool haveInput = File.ZStream.avail_in > 0 || NextZipBlock();
    std::uint8_t* out = &Held;
    std::uint32_t outAvail = 1;
    if (!StepFast(out, outAvail, haveInput, UINT32_MAX)) {
      TakeOverWithZlib();
      return false;
    }
    HasHeld = outAvail == 0;
  }
  if (HasHeld && File.ZStream.avail_in == 0 && File.ZipPos >= File.DiskSize) {
    TakeOverWithZlib();
    return false;
  }
  return true;
}
