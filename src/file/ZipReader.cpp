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

}  // namespace

void TZipReader::Restart(bool fast, std::int64_t pointInterval) {
  StreamEnded = false;
  Cut = false;
  Failure = nullptr;
  FailureIsCheck = false;
  Fast = fast ? OrOutOfMemory(FastInflate::Create) : nullptr;
  Inflated = 0;
  HasHeld = false;
  Finder.emplace(pointInterval);
  Raw.reset();
}

// Reads the next block of compressed data into ZipBuffer; false when the file has no more. A pipe is
// read until its writers close it; a file only as far as it was long when opened, and one that has
// shrunk since is an error.
bool TZipReader::NextZipBlock() {
  std::uint32_t n = 0;
  if (File.LargeFile->Stream) {
    n = File.LargeFile->Read(File.ZipBuffer.get(), File.CacheSize);
    File.DiskSize += n;
    if (n == 0) return false;
  } else {
    if (File.ZipPos >= File.DiskSize) return false;
    n = File.ZipPos + File.CacheSize <= File.DiskSize
            ? File.CacheSize
            : static_cast<std::uint32_t>(File.DiskSize - File.ZipPos);
    File.LargeFile->ReadExactly(File.ZipBuffer.get(), n, "TLargeCachedFile.ReadBufferZip");
  }
  File.ZStream.next_in = File.ZipBuffer.get();
  File.ZStream.avail_in = n;
  File.ZipPos += n;
  return true;
}

// One call of inflate. False when it failed: Failure then says how, and FailureIsCheck whether the data
// ended where they should and only their Adler-32 was wrong.
bool TZipReader::Inflate() {
  const int result = Raw ? Raw->Inflate(File.ZStream) : inflate(&File.ZStream, Z_NO_FLUSH);
  if (result == Z_STREAM_END) StreamEnded = true;
  // A stream that asks for a preset dictionary can give nothing more. Z_BUF_ERROR only says that no
  // progress was possible.
  else if (result == Z_NEED_DICT || (result < 0 && result != Z_BUF_ERROR))
    return Fail(ZlibFailure(result, kInflateError),
                Raw ? Raw->CheckFailed()
                    : result == Z_DATA_ERROR && File.ZStream.msg != nullptr &&
                          std::strcmp(File.ZStream.msg, "incorrect data check") == 0);
  return true;
}

bool TZipReader::Fail(const char* message, bool check) {
  Failure = message;
  FailureIsCheck = check;
  return false;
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
    const bool seeking = Finder->Seeking(Inflated + (out - destination));
    if (!StepFast(out, outAvail, haveInput, seeking ? Fast->SeekingSlice() : UINT32_MAX)) {
      Finder->Abandoned();
      TakeOverWithZlib();
      return false;
    }
    if (seeking) Finder->Look(*Fast, Inflated, destination, out, 8 * (File.ZipPos - File.ZStream.avail_in));
  }
  *got = count - outAvail;
  Finder->Delivered(destination, *got);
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

// zlib takes over from the last access point, or where there is none from the start of the stream: it
// reads the compressed data again from there and inflates, without keeping them, the bytes up to those
// already handed over; from there on every result is its own. Bytes it cannot give again mean that the
// faster engine took data that zlib refuses.
void TZipReader::TakeOverWithZlib() {
  Fast.reset();
  HasHeld = false;
  StreamEnded = false;
  const TAccessPoint* point = Finder->Last();
  std::int64_t from = container::kHeaderSize, left = Inflated;
  if (point != nullptr) {
    from = point->Bit / 8;
    left = Inflated - point->Out;
  }
  File.LargeFile->Seek(File.Start + from);
  File.ZipPos = from;
  File.ZStream.avail_in = 0;
  if (point != nullptr) {
    // The point's byte comes first; where the point lies within it, zlib takes that byte's last bits.
    if (point->Bit % 8 != 0) NextZipBlock();
    Raw.emplace(File.ZStream, *point);
  }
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
