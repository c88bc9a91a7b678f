#include "RawInflate.h"

#include "Error.h"
#include "FastInflate.h"
#include "Memory.h"
#include "Messages.h"

TRawInflate::TRawInflate(z_stream& z, const TAccessPoint& point) : PointAdler(point.Adler) {
  int r = inflateReset2(&z, -15);
  if (r == Z_OK) r = inflateSetDictionary(&z, point.Window.get(), point.WindowSize);
  if (const int bits = static_cast<int>(point.Bit % 8); r == Z_OK && bits != 0 && z.avail_in > 0) {
    r = inflatePrime(&z, 8 - bits, *z.next_in >> bits);
    ++z.next_in;
    --z.avail_in;
  }
  if (r != Z_OK) throw Error(ZlibFailure(r, kInflateError));
}

std::uint32_t TRawInflate::RunningAdler() const {
  // The combination needs the second part's length only modulo 65521, which keeps it within any z_off_t.
  return static_cast<std::uint32_t>(adler32_combine(PointAdler, Adler, static_cast<z_off_t>(Out % 65521)));
}

int TRawInflate::Inflate(z_stream& z, int flush) {
  if (!InTrailer) {
    const Bytef* from = z.next_out;
    const uInt inBefore = z.avail_in;
    const int result = inflate(&z, flush);
    const auto given = static_cast<std::uint32_t>(z.next_out - from);
    if (given > 0 || z.avail_in != inBefore) DataType = z.data_type;
    Adler = FastInflate::Adler32(Adler, from, given);
    Out += given;
    if (result != Z_STREAM_END) return result;
    InTrailer = true;
  }
  Trailer.Take(z.next_in, z.avail_in);
  if (!Trailer.Whole()) return Z_OK;
  if (Trailer.Value != RunningAdler()) {
    TrailerWrong = true;
    return Z_DATA_ERROR;
  }
  return Z_STREAM_END;
}

namespace {

// A stream for raw deflate data, its window taken now rather than at its first output.
std::unique_ptr<z_stream> NewRawStream() {
  auto stream = OrOutOfMemory([] { return std::make_unique<z_stream>(); });
  stream->zalloc = ZlibAlloc;
  stream->zfree = ZlibFree;
  if (const int r = inflateInit2(stream.get(), -15); r != Z_OK) throw Error(ZlibFailure(r, kInflateError));
  if (const int r = inflateSetDictionary(stream.get(), nullptr, 0); r != Z_OK) {
    inflateEnd(stream.get());
    throw Error(ZlibFailure(r, kInflateError));
  }
  return stream;
}

}  // namespace

TZlibPieceInflater::TZlibPieceInflater() : Stream(NewRawStream()) {}

TZlibPieceInflater::~TZlibPieceInflater() {
  inflateEnd(Stream.get());
}

FastInflate::Piece TZlibPieceInflater::Inflate(const std::uint8_t* in, std::uint32_t inSize,
                                               std::uint8_t* out, std::uint32_t room) {
  z_stream& z = *Stream;
  FastInflate::Piece piece;
  if (inflateReset(&z) != Z_OK) throw Error(kInflateError);
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = inSize;
  z.next_out = out;
  z.avail_out = room;
  // Without a window before the piece, zlib refuses any reach back past its first byte.
  const int r = inflate(&z, Z_NO_FLUSH);
  piece.In = inSize - z.avail_in;
  piece.Out = room - z.avail_out;
  using End = FastInflate::Piece::End;
  if (r == Z_STREAM_END) {
    piece.How = End::StreamEnd;
    piece.Trailer.Take(z.next_in, z.avail_in);
  } else if (r == Z_MEM_ERROR) {
    throw Error(kOutOfMemory);
  } else if (r < 0 && r != Z_BUF_ERROR) {
    piece.How = End::Failed;
  } else if (z.avail_out == 0) {
    piece.How = End::Full;
  } else {
    // At a block's end with no bit left over and not in the last block: where the next block starts.
    piece.How = z.avail_in == 0 && (z.data_type & 0xff) == 128 ? End::Boundary : End::InputEnded;
  }
  return piece;
}

TZlibRegionRun::TZlibRegionRun() : Stream(NewRawStream()) {}

TZlibRegionRun::~TZlibRegionRun() {
  inflateEnd(Stream.get());
}

void TZlibRegionRun::Start(const std::uint8_t* in, std::uint32_t inSize, unsigned startBit,
                           const std::uint8_t* window, std::uint32_t windowSize) {
  z_stream& z = *Stream;
  In = in;
  DataType = 0;
  Ended = false;
  Ending = TTrailer{};
  int r = inflateReset(&z);
  if (r == Z_OK && windowSize > 0) r = inflateSetDictionary(&z, window, windowSize);
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = inSize;
  if (r == Z_OK && startBit != 0 && inSize > 0) {
    r = inflatePrime(&z, static_cast<int>(8 - startBit), in[0] >> startBit);
    ++z.next_in;
    --z.avail_in;
  }
  if (r != Z_OK) throw Error(ZlibFailure(r, kInflateError));
}

TRegionRun::Status TZlibRegionRun::Inflate(std::uint8_t* out, std::uint32_t room, std::uint32_t& given) {
  using Status = TRegionRun::Status;
  z_stream& z = *Stream;
  z.next_out = out;
  z.avail_out = room;
  Status status = Status::InputEnded;
  while (!Ended) {
    const uInt in = z.avail_in, left = z.avail_out;
    // Z_BLOCK: zlib comes back at each block's end, before it takes a bit of the next header.
    const int r = inflate(&z, Z_BLOCK);
    if (z.avail_in != in || z.avail_out != left) DataType = z.data_type;
    if (r == Z_STREAM_END) {
      Ended = true;
      Ending.Take(z.next_in, z.avail_in);
      status = Status::StreamEnded;
      break;
    }
    if (r < 0 && r != Z_BUF_ERROR) {
      status = Status::Failed;
      break;
    }
    if (z.avail_out == 0) {
      status = Status::RoomFilled;
      break;
    }
    if (z.avail_in == 0 && (r == Z_BUF_ERROR || z.avail_out == left)) {
      status = Status::InputEnded;
      break;
    }
  }
  if (Ended && status != Status::StreamEnded) status = Status::StreamEnded;
  given = room - z.avail_out;
  return status;
}

bool TZlibRegionRun::AtBlockEnd(std::int64_t& bit) const {
  // At a block's end, not the last one's, the unused bits of the input (data_type's low six) belong to
  // the next block.
  if ((DataType & 128) == 0 || (DataType & 64) != 0) return false;
  bit = 8 * (Stream->next_in - In) - (DataType & 63);
  return true;
}
