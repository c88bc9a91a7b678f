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

  // One call of inflate with `flush` (Z_BLOCK: zlib comes back at each block's end, before it takes a
  // bit of the next header, so that it can be seen to stand there). Returns zlib's result for the deflate
  // data, Z_STREAM_END once the trailer has been read and matched, or Z_DATA_ERROR for a trailer that
  // does not match (CheckFailed).
  int Inflate(z_stream& z, int flush = Z_NO_FLUSH);
  bool CheckFailed() const { return TrailerWrong; }
  // The Adler-32 of the stream's output so far, from its start.
  std::uint32_t RunningAdler() const;
  // Where a region may begin: the last call that moved anything stopped at the end of a block, not the
  // last one (zlib forgets that it stands there at a call that cannot move); `bitsHeld` is set to the
  // bits of the input it holds, which begin the next block.
  bool AtBlockEnd(std::uint32_t& bitsHeld) const {
    if ((DataType & 128) == 0 || (DataType & 64) != 0) return false;
    bitsHeld = static_cast<std::uint32_t>(DataType & 63);
    return true;
  }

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

// zlib's run of a region (see TRegionRun), which every build has: its stream, with its window, made once.
class TZlibRegionRun {
 public:
  TZlibRegionRun();
  ~TZlibRegionRun();
  TZlibRegionRun(const TZlibRegionRun&) = delete;
  TZlibRegionRun& operator=(const TZlibRegionRun&) = delete;
  void Start(const std::uint8_t* in, std::uint32_t inSize, unsigned startBit, const std::uint8_t* window,
             std::uint32_t windowSize);
  TRegionRun::Status Inflate(std::uint8_t* out, std::uint32_t room, std::uint32_t& given);
  bool AtBlockEnd(std::int64_t& bit) const;
  TTrailer Trailer() const { return Ending; }
  std::uint32_t Taken() const { return static_cast<std::uint32_t>(Stream->next_in - In); }
  void MoreInput(std::uint32_t more) { Stream->avail_in += more; }
  // zlib takes the bits of a code as soon as they are there: it never stops short of a block's end.
  bool EndWithThisBlock(std::uint32_t) { return false; }

 private:
  std::unique_ptr<z_stream> Stream;
  const std::uint8_t* In = nullptr;
  int DataType = 0;  // zlib's data_type after the last call that moved anything
  bool Ended = false;
  TTrailer Ending;
};
