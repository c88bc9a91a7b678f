#include "ZipReader.h"

#include <zlib.h>

#include <algorithm>
#include <string>

#include "Error.h"
#include "Memory.h"
#include "libLargeCachedFile.h"

namespace {

constexpr const char* kInflateError = "Inflate error in TLargeCachedFile.ReadBufferZip";

// One read that must bring every byte asked for: a file that shrank while open is an error, never
// stale buffer contents.
void ReadExactly(os::Handle h, std::uint8_t* buffer, std::uint32_t count, const char* where) {
  std::uint32_t done = 0;
  CheckOs(os::Read(h, buffer, count, &done));
  if (done != count) throw Error(std::string("Short read in ") + where);
}

}  // namespace

void TZipReader::Restart(bool fast) {
  StreamEnded = false;
  Cut = false;
  Fast = fast ? OrOutOfMemory(FastInflate::Create) : nullptr;
  Inflated = 0;
  HasHeld = false;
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

void TZipReader::Inflate() {
  const int result = inflate(&File.ZStream, Z_NO_FLUSH);
  if (result == Z_STREAM_END) StreamEnded = true;
  // A stream that asks for a preset dictionary can give nothing more. Z_BUF_ERROR only says that no
  // progress was possible.
  else if (result == Z_NEED_DICT || (result < 0 && result != Z_BUF_ERROR))
    throw Error(ZlibFailure(result, kInflateError));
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
    if (!StepFast(out, outAvail, haveInput)) {
      TakeOverWithZlib();
      return false;
    }
  }
  *got = count - outAvail;
  return true;
}

// One step of the faster engine; false when zlib must judge: the engine doubts, or it made no progress
// (the file ended before the stream did, say).
bool TZipReader::StepFast(std::uint8_t*& out, std::uint32_t& outAvail, bool haveInput) {
  const std::uint8_t* in = File.ZStream.next_in;
  std::uint32_t inAvail = haveInput ? File.ZStream.avail_in : 0;
  const std::uint32_t inBefore = inAvail, outBefore = outAvail;
  const FastInflate::Status status = Fast->Inflate(in, inAvail, out, outAvail);
  File.ZStream.next_in = const_cast<Bytef*>(in);
  File.ZStream.avail_in = inAvail;
  if (status == FastInflate::Status::Finished) StreamEnded = true;
  return status != FastInflate::Status::Doubt &&
         (StreamEnded || inAvail != inBefore || outAvail != outBefore);
}

// zlib takes over from the start of the stream: it reads the compressed data again and inflates,
// without keeping them, the bytes already handed over; from there on every result is its own. Bytes
// it cannot give again mean that the faster engine took data that zlib refuses.
void TZipReader::TakeOverWithZlib() {
  Fast.reset();
  HasHeld = false;
  StreamEnded = false;
  std::int64_t at = 0;
  CheckOs(os::Seek(File.LargeFile->Handle, File.Start + 8, &at));
  File.ZipPos = 8;
  File.ZStream.avail_in = 0;
  std::uint8_t scratch[16384];
  for (std::int64_t left = Inflated; left > 0;) {
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(left, sizeof scratch));
    if (ReadBufferZlib(scratch, n) != n) throw Error(kInflateError);
    left -= n;
  }
}

std::uint32_t TZipReader::ReadBufferZlib(std::uint8_t* destination, std::uint32_t count) {
  File.ZStream.next_out = destination;
  File.ZStream.avail_out = count;
  while (File.ZStream.avail_out > 0 && !StreamEnded) {
    if (File.ZStream.avail_in == 0 && !NextZipBlock()) {
      // The file has ended, but inflate may still hold output: a match that straddled the last refill.
      const uInt before = File.ZStream.avail_out;
      Inflate();
      if (File.ZStream.avail_out == before && !StreamEnded) {
        Cut = true;
        break;
      }
      continue;
    }
    Inflate();
  }
  return count - File.ZStream.avail_out;
}

// The last byte up to Size has been fetched. If the stream ends there, make sure it ends with a
// correct Adler-32, reading the few compressed bytes that remain even from the next block. inflate
// gets no room for output, so a stream that goes on (a size smaller than the data) loses nothing. A
// file that ends before the stream shows either is cut short.
void TZipReader::VerifyStreamEnd() {
  if (Fast && VerifyStreamEndFast()) return;
  std::uint8_t noRoom = 0;
  File.ZStream.next_out = &noRoom;
  File.ZStream.avail_out = 0;
  while (!StreamEnded) {
    if (File.ZStream.avail_in == 0 && !NextZipBlock()) {
      Cut = true;
      return;
    }
    Inflate();
    if (!StreamEnded && File.ZStream.avail_in > 0) return;  // more output follows: the data go on past Size
  }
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
    if (!StepFast(out, outAvail, haveInput)) {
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
