#include "ParallelZipWriter.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "Container.h"
#include "Error.h"
#include "FastInflate.h"
#include "Threads.h"
#include "libLargeCachedFile.h"

namespace {

constexpr std::uint32_t kDictionary = 32768;  // deflate's window: what a piece may refer back to
constexpr const char* kDeflateError = "Deflate error in TParallelZipWriter.WriteBuffer";

// The two bytes of a zlib header as zlib's own deflate writes them for `level`: deflate, a 32 KiB
// window, the level's class, no dictionary, and the check that makes the pair a multiple of 31.
void ZlibHeader(int level, std::uint8_t* bytes) {
  const unsigned levelClass = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  unsigned header = (0x78u << 8) | (levelClass << 6);
  header += 31 - header % 31;
  bytes[0] = static_cast<std::uint8_t>(header >> 8);
  bytes[1] = static_cast<std::uint8_t>(header);
}

// A raw deflate stream of one worker, used for every piece it takes.
class Deflater {
 public:
  explicit Deflater(int level) {
    Stream.zalloc = ZlibAlloc;
    Stream.zfree = ZlibFree;
    if (const int r = deflateInit2(&Stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); r != Z_OK)
      throw Error(ZlibFailure(r, kDeflateError));
  }
  ~Deflater() { deflateEnd(&Stream); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  z_stream* operator->() { return &Stream; }
  z_stream* get() { return &Stream; }

 private:
  z_stream Stream{};
};

// What a piece's compressed form can take at most: deflate's own bound for raw data, and the sync
// flush's empty stored block.
std::uint32_t OutputBound(std::uint32_t pieceSize) {
  Deflater probe(0);
  return static_cast<std::uint32_t>(deflateBound(probe.get(), pieceSize)) + 16;
}

}  // namespace

// A worker's deflate stream, made again when a piece asks for another level.
struct TParallelZipWriter::TDeflaterOfLevel {
  // Its stream at `level`, made again where it had another.
  void Take(int level);

  std::unique_ptr<Deflater> Stream;
  int Level = -1;
};

struct TParallelZipWriter::Piece final : TJob {
  void Run(std::uint32_t worker) override { Writer->Compress(*this, Writer->Deflaters[worker]); }

  TParallelZipWriter* Writer = nullptr;
  Block In, Out;
  std::uint8_t Dictionary[kDictionary];
  std::uint32_t DictionaryLength = 0;
  std::uint32_t Length = 0;     // bytes in In
  std::uint32_t OutLength = 0;  // bytes in Out once Done
  std::uint32_t Check = 1;      // the Adler-32 of In once compressed
  bool Last = false;
  int Level = 6;
};

TParallelZipWriter::TParallelZipWriter(std::uint32_t threads, std::uint32_t pieceSize,
                                       std::int64_t standaloneInterval)
    : Threads(threads), PieceSize(pieceSize), StandaloneInterval(standaloneInterval) {
  if (threads < 1 || threads > ::kLargestThreadCount)
    throw Error("Invalid thread count in TParallelZipWriter.Create");
  if (pieceSize < kDictionary || pieceSize > TLargeCachedFile::kLargestCache)
    throw Error("Invalid piece size in TParallelZipWriter.Create");
  if (standaloneInterval < pieceSize) throw Error("Invalid standalone interval in TParallelZipWriter.Create");
  // Two pieces per worker keep every worker busy while the oldest is written; two more let the data be
  // read meanwhile.
  Pieces = OrOutOfMemory([&] { return std::vector<Piece>(2 * threads + 2); });
  OutCapacity = OutputBound(pieceSize);
  for (Piece& p : Pieces) {
    p.Writer = this;
    p.In = NewBlock(pieceSize);
    p.Out = NewBlock(OutCapacity);
  }
  Deflaters = OrOutOfMemory([&] { return std::vector<TDeflaterOfLevel>(threads); });
  // The workers start here, before any file is created or deleted: a system that cannot give the threads
  // costs no file anything. One thread is the calling one: no worker, each piece compressed as it is
  // submitted, into the same bytes.
  Pool = OrOutOfMemory([&] {
    return std::make_unique<TWorkerPool>(threads > 1 ? threads : 0,
                                         static_cast<std::uint32_t>(Pieces.size()));
  });
}

TParallelZipWriter::~TParallelZipWriter() {
  Abandon();
}

void TParallelZipWriter::CreateNewZip(const std::string& name, int level) {
  if (level < 0 || level > 9) throw Error("Invalid compression level in TParallelZipWriter.CreateNewZip");
  // Each worker's deflate stream at this level is set up before the file is created (and before an older
  // one is removed, where the owner prepared them), so a failure here destroys nothing.
  PrepareZip(level);
  Level = level;
  File.CreateNew(name, 0);
  Open = true;
  Size = 0;
  DiskSize = 0;
  Check = 1;
  Filling = Writing = 0;
  Pieces[0].Length = Pieces[0].DictionaryLength = 0;
  try {
    std::uint8_t zlibHeader[2];
    ZlibHeader(level, zlibHeader);
    Start = container::WriteFirstHeader(File, name, zlibHeader, sizeof zlibHeader,
                                        "TParallelZipWriter.WriteBuffer");
    DiskSize = container::kHeaderSize + sizeof zlibHeader;
  } catch (...) {
    Abandon();
    throw;
  }
}

void TParallelZipWriter::WriteBuffer(const void* source, std::uint32_t count) {
  // Without workers a piece would wait for ever: nothing is accepted unless a container is open.
  if (!Open) throw Error("File not open in TParallelZipWriter.WriteBuffer");
  const auto* bytes = static_cast<const std::uint8_t*>(source);
  while (count > 0) {
    Piece& p = Acquire(Filling);
    const std::uint32_t n = std::min(count, PieceSize - p.Length);
    std::memcpy(p.In.get() + p.Length, bytes, n);
    p.Length += n;
    bytes += n;
    count -= n;
    Size += n;
    if (p.Length == PieceSize) Submit(false);
  }
}

// The slot of piece `sequence`, once the piece that used it before has been written.
TParallelZipWriter::Piece& TParallelZipWriter::Acquire(std::uint64_t sequence) {
  while (sequence >= Writing + Pieces.size()) WriteOut();
  return Pieces[sequence % Pieces.size()];
}

void TParallelZipWriter::Submit(bool last) {
  Piece& p = Pieces[Filling % Pieces.size()];
  p.Last = last;
  p.Level = Level;
  Pool->Submit(p);
  // The next piece starts empty and refers back to the end of this one, except where it starts a new
  // stretch of StandaloneInterval bytes: there it refers to nothing before it, so that a reader can
  // inflate from there without the data before.
  ++Filling;
  if (!last) {
    Piece& next = Acquire(Filling);
    const bool standalone = Size / StandaloneInterval != (Size - p.Length) / StandaloneInterval;
    next.DictionaryLength = standalone ? 0 : std::min(p.Length, kDictionary);
    std::memcpy(next.Dictionary, p.In.get() + p.Length - next.DictionaryLength, next.DictionaryLength);
    next.Length = 0;
  }
}

// Writes the oldest piece, once done, and frees its slot; raises the error of a piece that failed.
void TParallelZipWriter::WriteOut() {
  Piece& p = Pieces[Writing % Pieces.size()];
  Pool->Wait(p);
  if (p.Failure) std::rethrow_exception(p.Failure);
  Write(p.Out.get(), p.OutLength);
  Check = static_cast<std::uint32_t>(adler32_combine(Check, p.Check, p.Length));
  ++Writing;
}

void TParallelZipWriter::Write(const std::uint8_t* bytes, std::uint32_t count) {
  File.Write(bytes, count, "TParallelZipWriter.WriteBuffer");
  DiskSize += count;
}

void TParallelZipWriter::TDeflaterOfLevel::Take(int level) {
  if (Level == level) return;
  Stream.reset();
  Level = -1;
  Stream = OrOutOfMemory([&] { return std::make_unique<Deflater>(level); });
  Level = level;
}

void TParallelZipWriter::PrepareZip(int level) {
  if (level < 0 || level > 9) throw Error("Invalid compression level in TParallelZipWriter.CreateNewZip");
  Abandon();  // no piece is in flight: the workers touch no deflater now
  for (TDeflaterOfLevel& d : Deflaters) d.Take(level);
}

// A failure is raised: the pool keeps it with the piece.
void TParallelZipWriter::Compress(Piece& p, TDeflaterOfLevel& deflater) {
  // The test seam can make a piece fail here, as a worker's allocation could.
  CheckOs(os::seam::Injected(os::seam::Call::Compress));
  deflater.Take(p.Level);
  z_stream& s = *deflater.Stream->get();
  if (deflateReset(&s) != Z_OK) throw Error(kDeflateError);
  if (p.DictionaryLength > 0 && deflateSetDictionary(&s, p.Dictionary, p.DictionaryLength) != Z_OK)
    throw Error(kDeflateError);
  s.next_in = p.In.get();
  s.avail_in = p.Length;
  s.next_out = p.Out.get();
  s.avail_out = OutCapacity;
  const int r = deflate(&s, p.Last ? Z_FINISH : Z_SYNC_FLUSH);
  if (r < 0) throw Error(ZlibFailure(r, kDeflateError));
  // All of the piece taken, and its flush complete with room to spare.
  if (r != (p.Last ? Z_STREAM_END : Z_OK) || s.avail_in != 0 || s.avail_out == 0) throw Error(kDeflateError);
  p.OutLength = static_cast<std::uint32_t>(s.next_out - p.Out.get());
  p.Check = FastInflate::Adler32(1, p.In.get(), p.Length);
}

void TParallelZipWriter::Close() {
  if (!Open) return;
  try {
    Submit(true);
    while (Writing < Filling) WriteOut();
    const std::uint8_t trailer[4] = {static_cast<std::uint8_t>(Check >> 24),
                                     static_cast<std::uint8_t>(Check >> 16),
                                     static_cast<std::uint8_t>(Check >> 8), static_cast<std::uint8_t>(Check)};
    Write(trailer, sizeof trailer);
    container::FinishHeader(File, Start, Size, Start + DiskSize, "TParallelZipWriter.Close");
    Open = false;
    // A file that was written to is complete only when the system accepts its closing.
    CheckOs(File.Close());
  } catch (...) {
    Abandon();
    throw;
  }
}

// Pieces still queued are dropped and those in a worker's hands finished and forgotten, so that no
// worker touches a slot once the container is given up.
void TParallelZipWriter::Abandon() noexcept {
  if (Pool) Pool->Discard();
  if (!Open) return;
  Open = false;
  File.Close();
}
