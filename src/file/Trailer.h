// The end of a zlib stream: the Adler-32 of its data, four bytes, the most significant first.
#pragma once

#include <cstdint>

class TTrailer {
 public:
  void Add(std::uint8_t byte) {
    Value = Value << 8 | byte;
    ++Have;
  }
  // Takes bytes from the input until the trailer is whole.
  template <class Byte>
  void Take(Byte*& in, std::uint32_t& avail) {
    for (; Have < 4 && avail > 0; --avail) Add(static_cast<std::uint8_t>(*in++));
  }
  bool Whole() const { return Have == 4; }

  std::uint32_t Value = 0;
  int Have = 0;
};
