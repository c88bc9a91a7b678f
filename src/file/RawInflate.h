// zlib inflating the raw deflate data of a zlib stream from an access point: the window before the point
// as its dictionary, and the trailer checked against the Adler-32 combined from the point's and its
// own, so that its results are those of inflating the whole stream.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>

#include "AccessPoints.h"
#include "Trailer.h"

class TRawInflate {
 public:
  // Sets `z` (an inflate stream) to raw inflating from `point`, whose byte comes next in its input.
  // Where the point lies within that byte, `z` must hold it: its bits that belong to the block are taken.
  TRawInflate(z_stream& z, const TAccessPoint& point);
  TRawInflate(const TRawInflate&) = delete;
  TRawInflate& operator=(const TRawInflate&) = delete;

  // One call of inflate. Returns zlib's result for the deflate data, Z_STREAM_END once the trailer
  // has been read and matched, or Z_DATA_ERROR for a trailer that does not match (`checkFailed` set).
  int Inflate(z_stream& z);
  bool CheckFailed() const { return TrailerWrong; }
  // The Adler-32 of the stream's output so far, from its start.
  std::uint32_t RunningAdler() const;
  // Where a region may begin: the last call that moved anything stopped at the end of a block, not the
  // last one, with no bit of the next one taken (zlib forgets that it stands there at a call that
  // cannot move).
  bool AtBlockBoundary() const { return (DataType & 0xff) == 128; }

 private:
  std::uint32_t PointAdler;
  std::uint32_t Adler = 1;  // of the output since the point
  std::int64_t Out = 0;
  int DataType = 0;  // zlib's data_type after the last call that moved anything
  bool InTrailer = false;
  bool TrailerWrong = false;
  TTrailer Trailer;
};

// zlib's piece inflater, which every build has: its stream, with its window, made once.
class TZlibPieceInflater {
 public:
  TZlibPieceInflater();
  ~TZlibPieceInflater();
  TZlibPieceInflater(const TZlibPieceInflater&) = delete;
  TZlibPieceInflater& operator=(const TZlibPieceInflater&) = delete;
  FastInflate::Piece Inflate(const std::uint8_t* in, std::uint32_t inSize, std::uint8_t* out,
                             std::uint32_t room);

 private:
  std::unique_ptr<z_stream> Stream;
};
