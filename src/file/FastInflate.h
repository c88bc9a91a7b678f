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
  // How much input to give the next Inflate while a block start is sought: the rest of a stored block,
  // or a short slice, which ends within a header now and then.
  virtual std::uint32_t SeekingSlice() const = 0;
};
