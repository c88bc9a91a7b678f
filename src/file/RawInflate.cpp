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

int TRawInflate::Inflate(z_stream& z) {
  if (!InTrailer) {
    const Bytef* from = z.next_out;
    const uInt inBefore = z.avail_in;
    const int result = inflate(&z, Z_NO_FLUSH);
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

TZlibPieceInflater::TZlibPieceInflater() {
  Stream = OrOutOfMemory([] { return std::make_unique<z_stream>(); });
  Stream->zalloc = ZlibAlloc;
  Stream->zfree = ZlibFree;
  if (const int r = inflateInit2(Stream.get(), -15); r != Z_OK) throw Error(ZlibFailure(r, kInflateError));
  // The window now, rather than at a piece's first output.
  if (const int r = inflateSetDictionary(Stream.get(), nullptr, 0); r != Z_OK) {
    inflateEnd(Stream.get());
    throw Error(ZlibFailure(r, kInflateError));
  }
}

TZlibPieceInflater::~TZlibPieceInflater() {
  inflateEnd(Stream.get());
}

FastInflate::Piece TZlibPieceInflater::Inflate(const std::uint8_t* in, std::uint32_t inSize, std::uint8_t* out,
                                               std::uint32_t room) {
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
