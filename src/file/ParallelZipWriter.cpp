#include "ParallelZipWriter.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "Error.h"
#include "FastInflate.h"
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

void PutLittleEndian64(std::uint8_t* bytes, std::int64_t value) {
  auto v = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A raw deflate stream of one worker, used for every piece it takes.
class Deflater {
 public:
  explicit Deflater(int level) {
    stream_.zalloc = ZlibAlloc;
    stream_.zfree = ZlibFree;
    if (const int r = deflateInit2(&stream_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); r != Z_OK)
      throw Error(ZlibFailure(r, kDeflateError));
  }
  ~Deflater() { deflateEnd(&stream_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  z_stream* operator->() { return &stream_; }
  z_stream* get() { return &stream_; }

 private:
  z_stream stream_{};
};

// What a piece's compressed form can take at most: deflate's own bound for raw data, and the sync
// flush's empty stored block.
std::uint32_t OutputBound(std::uint32_t pieceSize) {
  Deflater probe(0);
  return static_cast<std::uint32_t>(deflateBound(probe.get(), pieceSize)) + 16;
}

}  // namespace

struct TParallelZipWriter::Piece {
  enum class State { Free, Queued, Done, Failed };

  Block In, Out;
  std::uint8_t Dictionary[kDictionary];
  std::uint32_t DictionaryLength = 0;
  std::uint32_t Length = 0;     // bytes in In
  std::uint32_t OutLength = 0;  // bytes in Out once Done
  std::uint32_t Check = 1;      // the Adler-32 of In once Done
  bool Last = false;
  State Status = State::Free;
  std::exception_ptr Failure;
};

TParallelZipWriter::TParallelZipWriter(std::uint32_t threads, std::uint32_t pieceSize)
    : Threads(threads), PieceSize(pieceSize) {
  if (threads < 1 || threads > kLargestThreadCount)
    throw Error("Invalid thread count in TParallelZipWriter.Create");
  if (pieceSize < kDictionary || pieceSize > TLargeCachedFile::kLargestCache)
    throw Error("Invalid piece size in TParallelZipWriter.Create");
  // Two pieces per worker keep every worker busy while the oldest is written; two more let the data be
  // read meanwhile.
  Pieces = OrOutOfMemory([&] { return std::vector<Piece>(2 * threads + 2); });
  OutCapacity = OutputBound(pieceSize);
  for (Piece& p : Pieces) {
    p.In = NewBlock(pieceSize);
    p.Out = NewBlock(OutCapacity);
  }
}

TParallelZipWriter::~TParallelZipWriter() {
  Abandon();
}

void TParallelZipWriter::CreateNewZip(const std::string& name, int level) {
  if (level < 0 || level > 9) throw Error("Invalid compression level in TParallelZipWriter.CreateNewZip");
  Abandon();
  // Each worker's stream is set up before the old file is removed, so a failure here destroys nothing.
  Level = level;
  Deflater check(level);
  File.CreateNew(name, 0);
  Start = File.Position;
  Open = true;
  Size = 0;
  DiskSize = 0;
  Check = 1;
  Filling = Writing = 0;
  try {
    std::uint8_t zlibHeader[2];
    ZlibHeader(level, zlibHeader);
    Start = WriteFirstHeader(File, name, zlibHeader, sizeof zlibHeader, "TParallelZipWriter.WriteBuffer");
    DiskSize = 8 + sizeof zlibHeader;
    for (Piece& p : Pieces) p.Status = Piece::State::Free;
    Pieces[0].Length = Pieces[0].DictionaryLength = 0;
    Jobs.clear();
    Stopping = false;
    Workers.reserve(Threads);
    for (std::uint32_t i = 0; i < Threads; ++i) Workers.emplace_back([this] { Work(); });
  } catch (...) {
    Abandon();
    throw;
  }
}

void TParallelZipWriter::WriteBuffer(const void* source, std::uint32_t count) {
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
  {
    std::lock_guard<std::mutex> guard(Lock);
    p.Status = Piece::State::Queued;
    Jobs.push_back(&p);
  }
  JobReady.notify_one();
  // The next piece starts empty and refers back to the end of this one.
  ++Filling;
  if (!last) {
    Piece& next = Acquire(Filling);
    next.DictionaryLength = std::min(p.Length, kDictionary);
    std::memcpy(next.Dictionary, p.In.get() + p.Length - next.DictionaryLength, next.DictionaryLength);
    next.Length = 0;
  }
}

// Writes the oldest piece, once done, and frees its slot; raises the error of a piece that failed.
void TParallelZipWriter::WriteOut() {
  Piece& p = Pieces[Writing % Pieces.size()];
  {
    std::unique_lock<std::mutex> guard(Lock);
    Finished.wait(guard, [&] { return p.Status == Piece::State::Done || p.Status == Piece::State::Failed; });
  }
  if (p.Status == Piece::State::Failed) std::rethrow_exception(p.Failure);
  Write(p.Out.get(), p.OutLength);
  Check = static_cast<std::uint32_t>(adler32_combine(Check, p.Check, p.Length));
  p.Status = Piece::State::Free;
  ++Writing;
}

void TParallelZipWriter::Write(const std::uint8_t* bytes, std::uint32_t count) {
  std::uint32_t done = 0;
  CheckOs(os::Write(File.Handle, bytes, count, &done));
  if (done != count) throw Error("Short write in TParallelZipWriter.WriteBuffer");
  File.Position += count;
  if (File.Position > File.Size) File.Size = File.Position;
  DiskSize += count;
}

void TParallelZipWriter::Work() {
  std::unique_ptr<Deflater> deflater;
  for (;;) {
    Piece* p = nullptr;
    {
      std::unique_lock<std::mutex> guard(Lock);
      JobReady.wait(guard, [&] { return Stopping || !Jobs.empty(); });
      if (Stopping) return;
      p = Jobs.front();
      Jobs.pop_front();
    }
    Piece::State result = Piece::State::Done;
    try {
      // The test seam can make a piece fail here, as a worker's allocation could.
      CheckOs(os::seam::Injected(os::seam::Call::Compress));
      if (!deflater) deflater = OrOutOfMemory([&] { return std::make_unique<Deflater>(Level); });
      z_stream& s = *deflater->get();
      if (deflateReset(&s) != Z_OK) throw Error(kDeflateError);
      if (p->DictionaryLength > 0 && deflateSetDictionary(&s, p->Dictionary, p->DictionaryLength) != Z_OK)
        throw Error(kDeflateError);
      s.next_in = p->In.get();
      s.avail_in = p->Length;
      s.next_out = p->Out.get();
      s.avail_out = OutCapacity;
      const int r = deflate(&s, p->Last ? Z_FINISH : Z_SYNC_FLUSH);
      if (r < 0) throw Error(ZlibFailure(r, kDeflateError));
      // All of the piece taken, and its flush complete with room to spare.
      if (r != (p->Last ? Z_STREAM_END : Z_OK) || s.avail_in != 0 || s.avail_out == 0)
        throw Error(kDeflateError);
      p->OutLength = static_cast<std::uint32_t>(s.next_out - p->Out.get());
      p->Check = FastInflate::Adler32(1, p->In.get(), p->Length);
    } catch (...) {
      p->Failure = std::current_exception();
      result = Piece::State::Failed;
    }
    {
      std::lock_guard<std::mutex> guard(Lock);
      p->Status = result;
    }
    Finished.notify_all();
  }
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
    if (!File.Stream) {  // its header is the size-unknown marker, written first
      std::uint8_t header[8];
      PutLittleEndian64(header, Size);
      File.WriteInPlace(Start, header, sizeof header, "TParallelZipWriter.Close");
      File.Seek(Start + DiskSize);
    }
    Stop();
    Open = false;
    // A file that was written to is complete only when the system accepts its closing.
    CheckOs(File.Close());
  } catch (...) {
    Abandon();
    throw;
  }
}

void TParallelZipWriter::Stop() noexcept {
  {
    std::lock_guard<std::mutex> guard(Lock);
    Stopping = true;
  }
  JobReady.notify_all();
  Workers.clear();  // joins: a worker finishes the piece in its hands first
  Jobs.clear();
}

void TParallelZipWriter::Abandon() noexcept {
  Stop();
  if (!Open) return;
  Open = false;
  File.Close();
}
