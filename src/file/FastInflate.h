// A second inflate engine, faster than zlib, that stands in for it while a stream is sound. Whatever it
// is not sure to judge exactly as zlib would (an error, a preset dictionary, a header zlib refuses or a
// window other than 32 KiB, data that end early) it reports as Doubt, and zlib takes over: zlib's
// results are the contract.
//
// Builds that inflate with zlib alone link FastInflate_zlib.cpp, which has no engine.
#pragma once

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

  virtual ~FastInflate() = default;

  // Inflates from the input into the output as far as both allow, advancing both. Finished: the stream
  // has ended and its Adler-32 is right. Output can come without input (what the engine holds).
  virtual Status Inflate(const std::uint8_t*& in, std::uint32_t& inAvail, std::uint8_t*& out,
                         std::uint32_t& outAvail) = 0;
};
