// A second inflate engine, faster than zlib, that stands in for it while a stream is sound. Whatever it
// is not sure to judge exactly as zlib would (an error, a preset dictionary, a header zlib refuses or a
// window other than 32 KiB, data that end early) it reports as Doubt, and zlib takes over: zlib's
// results are the contract.
//
// Builds that inflate with zlib alone link FastInflate_zlib.cpp, which has no engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Trailer.h"

class FastInflate {
 public:
  enum class Status { Going, Finished, Doubt };

  // The engine of this build, or none.
  static std::unique_ptr<FastInflate> Create();
  // Its name and version for the banner ("ISA-L 2.30.0"); empty when the build has none.
  static std::string Name();
  // The Adler-32 of `size` bytes at `data`, continued from `adler`: the engine's own (the processor's
  // widest vector code), or zlib's in a build without one. The same value either way.
  static std::uint32_t Adler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size);

  virtual ~FastInflate() = default;

  // Inflates from the input into the output as far as both allow, advancing both. Finished: the stream
  // has ended and its Adler-32 is right. Output can come without input (what the engine holds).
  virtual Status Inflate(const std::uint8_t*& in, std::uint32_t& inAvail, std::uint8_t*& out,
                         std::uint32_t& outAvail) = 0;

  // Where the engine stands at the start of a deflate block, every byte before it given out.
  struct BlockStart {
    std::uint32_t BitsHeld;  // bits taken from the input that belong to the block
    std::uint32_t Adler;     // Adler-32 of every byte given out so far
    std::uint32_t TotalOut;  // bytes given out so far, modulo 2^32
  };
  // True, with `at` filled in, where the last Inflate stopped at the start of a block. Stops there are
  // rare; an input that ends within a block header makes them likely.
  virtual bool AtBlockStart(BlockStart& at) const = 0;
  // Where a region may begin: the last Inflate stopped at the start of a block, `totalOut` bytes given
  // (modulo 2^32), holding no bit of the input, so that the block begins at the next input byte.
  bool AtBlockBoundary(std::int64_t totalOut) const {
    BlockStart at{};
    return AtBlockStart(at) && at.BitsHeld == 0 && at.TotalOut == static_cast<std::uint32_t>(totalOut);
  }
  // How much input to give the next Inflate while a block start is sought: the rest of a stored block,
  // or a short slice, which ends within a header now and then.
  virtual std::uint32_t SeekingSlice() const = 0;

  // Sets the engine to inflate the raw deflate data that follow a place at a byte boundary and at the
  // start of a block: `window` holds the `windowSize` bytes of output before it (at most 32 KiB), whose
  // Adler-32 from the stream's start is `adler` and whose count is `out`. The trailer is checked as it
  // would be from the stream's start.
  virtual void StartAt(const std::uint8_t* window, std::uint32_t windowSize, std::uint32_t adler,
                       std::int64_t out) = 0;

  // What inflating a piece of raw deflate data on its own gave.
  struct Piece {
    enum class End {
      Boundary,    // every byte of input taken, ending at the end of a block
      StreamEnd,   // the stream's last block ended in the piece, Trailer (where whole) behind it
      InputEnded,  // the input ran out within a block
      Full,        // the room for output ran out first
      Failed       // damaged data, or a reach back before the piece's first byte
    };
    End How = End::Failed;
    std::uint32_t In = 0;   // bytes of input taken
    std::uint32_t Out = 0;  // bytes given
    TTrailer Trailer;
  };
};

// Inflates pieces of raw deflate data on their own, one at a time, on one thread: with the engine of
// this build where `fast` (and the build has one), else with zlib. Its memory is taken when it is made,
// none while it inflates.
class TPieceInflater {
 public:
  explicit TPieceInflater(bool fast);
  ~TPieceInflater();
  TPieceInflater(const TPieceInflater&) = delete;
  TPieceInflater& operator=(const TPieceInflater&) = delete;

  // Inflates `in` as raw deflate data from its first byte, with nothing before it, into at most `room`
  // bytes at `out`.
  FastInflate::Piece Inflate(const std::uint8_t* in, std::uint32_t inSize, std::uint8_t* out,
                             std::uint32_t room);

 private:
  struct TState;
  std::unique_ptr<TState> State;
};
