#include "RawInflate.h"

#include "Error.h"
#include "Memory.h"

namespace {
constexpr const char* kInflateError = "Inflate error in TLargeCachedFile.ReadBufferZip";
}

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

int TRawInflate::Inflate(z_stream& z) {
  if (!InTrailer) {
    const Bytef* from = z.next_out;
    const int result = inflate(&z, Z_NO_FLUSH);
    const auto given = static_cast<std::uint32_t>(z.next_out - from);
    Adler = FastInflate::Adler32(Adler, from, given);
    Out += given;
    if (result != Z_STREAM_END) return result;
    InTrailer = true;
  }
  Trailer.Take(z.next_in, z.avail_in);
  if (!Trailer.Whole()) return Z_OK;
  // The combination needs the second part's length only modulo 65521, which keeps it within any z_off_t.
  if (Trailer.Value != adler32_combine(PointAdler, Adler, static_cast<z_off_t>(Out % 65521))) {
    CheckFailed_ = true;
    return Z_DATA_ERROR;
  }
  return Z_STREAM_END;
}
