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
  // (modulo 2^32); `bitsHeld` is set to the bits of the input it holds, which begin the block.
  bool AtBlockEnd(std::int64_t totalOut, std::uint32_t& bitsHeld) const {
    BlockStart at{};
    if (!AtBlockStart(at) || at.TotalOut != static_cast<std::uint32_t>(totalOut)) return false;
    bitsHeld = at.BitsHeld;
    return true;
  }
  // How much input to give the next Inflate while a block start is sought: the rest of a stored block,
  // or a short slice, which ends within a header now and then.
  virtual std::uint32_t SeekingSlice() const = 0;

  // Sets the engine to inflate the raw deflate data from the start of a block: `window` holds the
  // `windowSize` bytes of output before it (at most 32 KiB), whose Adler-32 from the stream's start is
  // `adler` and whose count is `out`. Where the block begins at bit `startBit` of a byte (1 to 7), that
  // byte is `firstByte`, and the input given next begins with the byte after it. The trailer is checked
  // as it would be from the stream's start.
  virtual void StartAt(const std::uint8_t* window, std::uint32_t windowSize, std::uint32_t adler,
                       std::int64_t out, std::uint8_t firstByte = 0, unsigned startBit = 0) = 0;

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

// One run of inflating a region of raw deflate data from any bit of its first byte, with a window given
// as the output before it (a made-up one, where the true one is not known yet): the engine of this build
// where `fast` (and the build has one whose ends pass the check, FastEndsExact), else zlib. Its memory is
// taken when it is made, none while it inflates; one thread at a time.
class TRegionRun {
 public:
  enum class Status {
    RoomFilled,   // the room for output is full
    InputEnded,   // every input byte taken: AtBlockEnd says whether the run stands at a block's end
    StreamEnded,  // the stream's last block ended; its trailer follows
    Failed        // damaged data, or a reach back before the window
  };

  explicit TRegionRun(bool fast);
  ~TRegionRun();

  // Whether runs made with `fast` use the engine of this build: it has one, and it ends regions at the
  // bits zlib ends them at. That is checked once, at the first such run, on a small stream made for it
  // (RegionEnds.h); where it differs anywhere, or memory for the check runs short, those runs use zlib.
  static bool FastEndsExact();
  // Test seam: the verdict runs made from now on take (Checked: the check's; Exact: the engine of this
  // build, where it has one, whatever the check found).
  enum class Verdict { Checked, Exact, Differs };
  static void ForceVerdict(Verdict verdict);

  TRegionRun(const TRegionRun&) = delete;
  TRegionRun& operator=(const TRegionRun&) = delete;

  // Starts at bit `startBit` (0 to 7) of `in[0]`, with `inSize` bytes of input, `window` holding the
  // `windowSize` bytes (at most 32 KiB) before the start.
  void Start(const std::uint8_t* in, std::uint32_t inSize, unsigned startBit, const std::uint8_t* window,
             std::uint32_t windowSize);
  // Inflates into `out`, at most `room` bytes; `given` is set to the bytes given.
  Status Inflate(std::uint8_t* out, std::uint32_t room, std::uint32_t& given);
  // After InputEnded: `more` bytes of input follow, right behind the last.
  void MoreInput(std::uint32_t more);
  // Once the input has ended: whether the run stands at the end of a block (all of its output given),
  // and the bit at which the next block begins, counted from in[0]'s bit 0.
  bool AtBlockEnd(std::int64_t& bit) const;
  // Where the input ended within a block: that block is taken as the run's last, whose end-of-block code
  // ends the run, with `more` bytes of input after the input given (an engine that takes no code whose
  // look-ahead reaches past its input stops short of a block that ends at the input's last bits). False
  // where the engine needs none of it (it then stands where it stands).
  bool EndWithThisBlock(std::uint32_t more);
  // Once the stream has ended: its trailer, from the input after the last block (whole or not).
  TTrailer Trailer() const;
  // The input bytes taken so far.
  std::uint32_t Taken() const;

  struct TState;

 private:
  std::unique_ptr<TState> State;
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
