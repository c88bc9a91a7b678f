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

void TZipReader::Restart(bool fast, std::int64_t pointInterval, std::uint32_t threads, std::uint32_t target) {
  DropParallel();
  StreamEnded = false;
  Cut = false;
  Failure = nullptr;
  FailureIsCheck = false;
  Fast = fast ? OrOutOfMemory(FastInflate::Create) : nullptr;
  FastEngine = Fast != nullptr;
  PointInterval = pointInterval;
  Inflated = 0;
  FromRegions = 0;
  HasHeld = false;
  Finder.emplace(pointInterval);
  Raw.reset();
  if (threads < 2 || File.LargeFile->Stream || File.DiskSize < container::kHeaderSize + 2) return;
  // Regions are read only behind a zlib header that gives nothing to judge beyond the deflate data: a
  // 32 KiB window and no preset dictionary. Any other header is read in order, where zlib judges it.
  std::uint8_t header[2];
  File.LargeFile->Seek(File.Start + container::kHeaderSize);
  File.LargeFile->ReadExactly(header, sizeof header, "TLargeCachedFile.ReadBufferZip");
  if (!container::ZlibHeaderAccepted(header[0], header[1]) || (header[0] >> 4) != 7) return;
  const std::int64_t dataStart = container::kHeaderSize + 2;
  try {
    Given.Reserve();
    Parallel = std::make_unique<TParallelZipReader>(*File.LargeFile, File.Start, dataStart, File.DiskSize,
                                                    threads, fast, target);
  } catch (const Error&) {
    return;  // no memory or threads for it: the calling thread reads alone, as it can
  } catch (const std::bad_alloc&) {
    return;
  }
  InOrder = false;
  Limit = std::numeric_limits<std::int64_t>::max();
  RegionStart.Bit = 8 * dataStart;
  RegionStart.Out = 0;
  RegionStart.Adler = 1;
  RegionStart.WindowSize = 0;
  RegionGiven = 0;
  GivenAdler = 1;
}

void TZipReader::DropParallel() noexcept {
  Parallel.reset();
  InOrder = true;
  Limit = std::numeric_limits<std::int64_t>::max();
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
    // In reading on several threads, in order only as far as the region ends, and from where this
    // reader stands in the file, which the parallel reader may have read further on.
    const std::int64_t stop = std::min(File.DiskSize, Limit);
    if (File.ZipPos >= stop) return false;
    n = File.ZipPos + File.CacheSize <= stop ? File.CacheSize
                                             : static_cast<std::uint32_t>(stop - File.ZipPos);
    if (File.LargeFile->Position != File.Start + File.ZipPos) File.LargeFile->Seek(File.Start + File.ZipPos);
    File.LargeFile->ReadExactly(File.ZipBuffer.get(), n, "TLargeCachedFile.ReadBufferZip");
  }
  File.ZStream.next_in = File.ZipBuffer.get();
  File.ZStream.avail_in = n;
  File.ZipPos += n;
  return true;
}

bool TZipReader::HeaderAccepted() {
  std::uint8_t header[2];
  if (File.LargeFile->Stream) {
    // A pipe cannot be read again: its first block is read as the first read would, and stays for it.
    // (A block shorter than a whole one is the end of the pipe.)
    if (File.ZStream.avail_in == 0) NextZipBlock();
    if (File.ZStream.avail_in < sizeof header) throw EndOfDataError(kBeyondEofZip);
    std::memcpy(header, File.ZStream.next_in, sizeof header);
  } else {
    if (File.DiskSize < container::kHeaderSize + std::int64_t{sizeof header}) throw EndOfDataError(kBeyondEofZip);
    File.LargeFile->Seek(File.Start + container::kHeaderSize);
    File.LargeFile->ReadExactly(header, sizeof header, "TLargeCachedFile.ReadBufferZip");
  }
  return container::ZlibHeaderAccepted(header[0], header[1]);
}

// One call of inflate. False when it failed: Failure then says how, and FailureIsCheck whether the data
// ended where they should and only their Adler-32 was wrong.
bool TZipReader::Inflate() {
  const uInt in = File.ZStream.avail_in, out = File.ZStream.avail_out;
  const int result = Raw ? Raw->Inflate(File.ZStream) : inflate(&File.ZStream, Z_NO_FLUSH);
  // Where zlib stands in the deflate data, as the last call that moved anything saw it: a call that
  // cannot move forgets that it stands at the end of a block.
  if (File.ZStream.avail_in != in || File.ZStream.avail_out != out) DataType = File.ZStream.data_type;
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

std::uint32_t TZipReader::ReadBufferZip(std::uint8_t* destination, std::uint32_t count) {
  return Parallel ? ReadParallel(destination, count) : ReadInOrder(destination, count);
}

// Inflates up to `count` bytes; fewer only when the data have ended (the stream, or the file), or the
// region read in order has. The faster engine does the work while it is trusted; zlib redoes any refill
// it doubts, and all after.
std::uint32_t TZipReader::ReadInOrder(std::uint8_t* destination, std::uint32_t count) {
  std::uint32_t got = 0;
  if (!(Fast && ReadBufferFast(destination, count, &got))) got = ReadBufferZlib(destination, count);
  Inflated += got;
  return got;
}

// The engine reading in order has taken every byte up to the end of the region it is in.
bool TZipReader::AtLimit() const {
  return Limit < File.DiskSize && File.ZipPos >= Limit && File.ZStream.avail_in == 0;
}

// Hands over the regions' output in order; where a region's output cannot be used (it did not stand
// alone, or the one before it did not end where it begins), reads in order from its start, region by
// region, until it ends exactly at the start of one whose output can.
std::uint32_t TZipReader::ReadParallel(std::uint8_t* destination, std::uint32_t count) {
  std::uint32_t got = 0;
  while (got < count && !StreamEnded && Parallel) {
    if (InOrder) {
      const std::uint32_t want = count - got;
      const std::uint32_t n = ReadInOrder(destination + got, want);
      Given.Add(destination + got, n);
      got += n;
      // The engine stops short where the data have ended, or at the end of the region, having given all
      // it can from the region's data (it may have taken them all long before).
      if (n == want || !AtLimit()) break;
      const bool boundary = InOrderAtBoundary();
      const std::uint32_t adler = boundary ? InOrderAdler() : 0;
      Parallel->Advance();  // read in order: its own output is not needed
      const TParallelZipReader::TRegion* next = Parallel->Current();
      if (next == nullptr) {  // no region follows: reading in order goes on to the end, alone
        DropParallel();
        continue;
      }
      if (boundary && next->Ready) {
        InOrder = false;
        GivenAdler = adler;
        RegionBegins(next->Begin);
      } else {
        Limit = next->End;
      }
      continue;
    }
    const TParallelZipReader::TRegion* r = Parallel->Current();
    if (!Usable(r)) {
      if (r == nullptr) DropParallel();  // no region follows: the rest is read in order, alone
      StartInOrder(r != nullptr ? r->End : std::numeric_limits<std::int64_t>::max());
      continue;
    }
    const std::uint32_t n = std::min(r->OutputSize - static_cast<std::uint32_t>(RegionGiven), count - got);
    std::memcpy(destination + got, r->Output + RegionGiven, n);
    Given.Add(destination + got, n);
    got += n;
    RegionGiven += n;
    Inflated += n;
    FromRegions += n;
    // How far the bytes handed over have come in the compressed data (for a progress line); a region
    // with no output (the empty last block on its own) is handed over whole at once.
    File.ZipPos = RegionGiven == r->OutputSize
                      ? r->End
                      : r->Begin + static_cast<std::int64_t>(static_cast<double>(r->End - r->Begin) *
                                                             static_cast<double>(RegionGiven) / r->OutputSize);
    if (RegionGiven < r->OutputSize) continue;
    GivenAdler = static_cast<std::uint32_t>(
        adler32_combine(GivenAdler, r->Adler, static_cast<z_off_t>(r->OutputSize % 65521)));
    StreamEnded = r->Final;
    const std::int64_t end = r->End;
    Parallel->Advance();
    RegionBegins(end);
  }
  if (!Parallel) got += ReadInOrder(destination + got, count - got);
  return got;
}

// The region's output is the stream's own: it stood alone and ended where it should (the one before it
// ended at its start, or it would not be current), and where the stream ends in it, the Adler-32 of all
// the output matches the trailer.
bool TZipReader::Usable(const TParallelZipReader::TRegion* r) const {
  return r != nullptr && r->Ready &&
         (!r->Final ||
          adler32_combine(GivenAdler, r->Adler, static_cast<z_off_t>(r->OutputSize % 65521)) == r->Trailer);
}

// A region begins at compressed byte `at` with nothing of it handed over yet: what reading in order
// needs there, should it come to that.
void TZipReader::RegionBegins(std::int64_t at) {
  RegionStart.Bit = 8 * at;
  RegionStart.Out = Inflated;
  RegionStart.Adler = GivenAdler;
  Given.CopyTo(RegionStart, static_cast<std::uint32_t>(std::min<std::int64_t>(Inflated, kDeflateWindow)));
  RegionGiven = 0;
}

// Reads in order from the start of the current region, as far as `limit`, the bytes of it already
// handed over read again without being kept.
void TZipReader::StartInOrder(std::int64_t limit) {
  const std::int64_t given = Inflated;
  GivingWay([&] {
    InOrder = true;
    Limit = Parallel ? limit : std::numeric_limits<std::int64_t>::max();
    StreamEnded = false;
    HasHeld = false;
    File.ZipPos = RegionStart.Bit / 8;
    File.ZStream.avail_in = 0;
    Inflated = RegionStart.Out;
    Fast.reset();
    Raw.reset();
    if (FastEngine) {
      Fast = OrOutOfMemory(FastInflate::Create);
      Fast->StartAt(RegionStart.Window.get(), RegionStart.WindowSize, RegionStart.Adler, RegionStart.Out);
      Finder.emplace(PointInterval, &RegionStart);
    } else {
      Raw.emplace(File.ZStream, RegionStart);
    }
    std::uint8_t scratch[16384];
    while (Inflated < given) {
      const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(given - Inflated, sizeof scratch));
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

// At the end of a block, with no bit of the next one taken: where a region can begin.
bool TZipReader::InOrderAtBoundary() const {
  if (HasHeld) return false;
  if (Fast) {
    FastInflate::BlockStart start{};
    return Fast->AtBlockStart(start) && start.BitsHeld == 0 &&
           start.TotalOut == static_cast<std::uint32_t>(Inflated);
  }
  return Raw && (DataType & 0xff) == 128;
}

std::uint32_t TZipReader::InOrderAdler() const {
  if (Fast) {
    FastInflate::BlockStart start{};
    Fast->AtBlockStart(start);
    return start.Adler;
  }
  return Raw->RunningAdler();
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
    const Step step = StepFast(out, outAvail, haveInput, seeking ? Fast->SeekingSlice() : UINT32_MAX);
    if (step == Step::NoProgress && AtLimit()) break;  // the end of the region read in order
    if (step != Step::Progress) {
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

// One step of the faster engine, given at most `inLimit` bytes of input. Where it doubts, or makes no
// progress (the file ended before the stream did, say), zlib must judge.
TZipReader::Step TZipReader::StepFast(std::uint8_t*& out, std::uint32_t& outAvail, bool haveInput,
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
  if (status == FastInflate::Status::Doubt) return Step::Doubt;
  return StreamEnded || inAvail != slice || outAvail != outBefore ? Step::Progress : Step::NoProgress;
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
  GivingWay([&] {
    File.LargeFile->Seek(File.Start + from);
    File.ZipPos = from;
    File.ZStream.avail_in = 0;
    if (point != nullptr) {
      // The point's byte comes first; where the point lies within it, zlib takes that byte's last bits.
      if (point->Bit % 8 != 0) NextZipBlock();
      Raw.emplace(File.ZStream, *point);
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
  if (Failure != nullptr && count > 0) throw Error(Failure);
  File.ZStream.next_out = destination;
  File.ZStream.avail_out = count;
  while (File.ZStream.avail_out > 0 && !StreamEnded) {
    if (File.ZStream.avail_in == 0 && !NextZipBlock()) {
      // The file has ended, but inflate may still hold output: a match that straddled the last refill.
      const uInt before = File.ZStream.avail_out;
      if (!Inflate()) break;
      if (File.ZStream.avail_out == before && !StreamEnded) {
        Cut = !AtLimit();  // the end of the file, not of a region read in order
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
  // On several threads: where a region that can be used goes on past Size, or the stream has ended,
  // there is nothing to look at. Anything else is judged in order, from the region's start, and the rest
  // of the stream is read in order too.
  if (Parallel) {
    if (StreamEnded) return;
    if (!InOrder) {
      const TParallelZipReader::TRegion* r = Parallel->Current();
      if (Usable(r) && RegionGiven < r->OutputSize) return;
      StartInOrder(std::numeric_limits<std::int64_t>::max());
    }
    DropParallel();
  }
  // A wrong Adler-32 right at Size fails the read that fetched the last byte; damage further on is held
  // for VerifyComplete. zlib may have met either already, or meet it as it takes over from the faster
  // engine.
  const auto heldFailure = [&] {
    if (Failure != nullptr && FailureIsCheck) throw Error(Failure);
    return Failure != nullptr;
  };
  if (heldFailure()) return;
  if (Fast && VerifyStreamEndFast()) return;
  if (heldFailure()) return;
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
    if (StepFast(out, outAvail, haveInput, UINT32_MAX) != Step::Progress) {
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
