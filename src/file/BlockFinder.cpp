#include "BlockFinder.h"

#include <algorithm>
#include <array>

namespace blocks {
namespace {

// The bits of `data` from a bit on, lowest first, as deflate packs them; past `size` bytes they read as
// zero, and Inside() tells whether everything read so far lay within them.
class TBits {
 public:
  TBits(const std::uint8_t* data, std::size_t size, std::int64_t bit) : Data(data), Size(size), At(bit) {}

  std::uint32_t Get(int count) {
    const std::uint32_t value = static_cast<std::uint32_t>(Peek() & ((std::uint64_t{1} << count) - 1));
    At += count;
    return value;
  }
  // The next 64 bits.
  std::uint64_t Peek() const {
    const auto byte = static_cast<std::size_t>(At >> 3);
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < 8 && byte + i < Size; ++i) word |= std::uint64_t{Data[byte + i]} << (8 * i);
    const int shift = static_cast<int>(At & 7);
    if (shift == 0) return word;
    const std::uint64_t next = byte + 8 < Size ? Data[byte + 8] : 0;
    return (word >> shift) | (next << (64 - shift));
  }
  bool Inside() const { return At <= static_cast<std::int64_t>(8 * Size); }

 private:
  const std::uint8_t* Data;
  std::size_t Size;
  std::int64_t At;
};

// A canonical Huffman code as deflate gives it, by the length of each symbol's code (0: none).
class TCode {
 public:
  // False where the lengths make no complete code: some code left unused, or more codes than bits.
  bool Build(const std::uint8_t* lengths, int symbols) {
    Count.fill(0);
    for (int s = 0; s < symbols; ++s) ++Count[lengths[s]];
    Count[0] = 0;
    int left = 1;
    for (int length = 1; length <= kMaxBits; ++length) {
      left = 2 * left - Count[length];
      if (left < 0) return false;
    }
    if (left != 0) return false;
    std::array<std::uint16_t, kMaxBits + 1> offset{};
    for (int length = 1; length < kMaxBits; ++length) offset[length + 1] = offset[length] + Count[length];
    for (int s = 0; s < symbols; ++s)
      if (lengths[s] != 0) Symbol[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);
    return true;
  }

  // The next symbol: codes are packed from their most significant bit on.
  int Decode(TBits& bits) const {
    int code = 0, first = 0, index = 0;
    for (int length = 1; length <= kMaxBits; ++length) {
      code |= static_cast<int>(bits.Get(1));
      const int count = Count[length];
      if (code - count < first) return Symbol[index + code - first];
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return -1;
  }

 private:
  static constexpr int kMaxBits = 15;
  std::array<std::uint16_t, kMaxBits + 1> Count{};
  std::array<std::uint16_t, 320> Symbol{};
};

constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                           11, 4, 12, 3, 13, 2, 14, 1, 15};

}  // namespace

bool DynamicHeaderAt(const std::uint8_t* data, std::size_t size, std::int64_t bit) {
  TBits bits(data, size, bit);
  if (bits.Get(3) != 4) return false;  // not the last block; dynamic codes
  const int literals = static_cast<int>(bits.Get(5)) + 257, distances = static_cast<int>(bits.Get(5)) + 1;
  const int codeLengthCodes = static_cast<int>(bits.Get(4)) + 4;
  if (literals > 286 || distances > 30) return false;
  std::array<std::uint8_t, 19> codeLengths{};
  for (int i = 0; i < codeLengthCodes; ++i) codeLengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(bits.Get(3));
  TCode code;
  if (!code.Build(codeLengths.data(), 19)) return false;
  std::array<std::uint8_t, 286 + 30> lengths{};
  const int total = literals + distances;
  for (int n = 0; n < total;) {
    const int symbol = code.Decode(bits);
    if (symbol < 0 || !bits.Inside()) return false;
    if (symbol < 16) {
      lengths[n++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t repeated = 0;
    int times = 0;
    if (symbol == 16) {
      if (n == 0) return false;
      repeated = lengths[n - 1];
      times = 3 + static_cast<int>(bits.Get(2));
    } else if (symbol == 17) {
      times = 3 + static_cast<int>(bits.Get(3));
    } else {
      times = 11 + static_cast<int>(bits.Get(7));
    }
    if (n + times > total) return false;
    std::fill_n(lengths.begin() + n, times, repeated);
    n += times;
  }
  if (!bits.Inside() || lengths[256] == 0) return false;
  TCode check;
  return check.Build(lengths.data(), literals) && check.Build(lengths.data() + literals, distances);
}

bool StoredHeaderAt(const std::uint8_t* data, std::size_t size, std::int64_t bit) {
  TBits bits(data, size, bit);
  if (bits.Get(3) != 0) return false;  // not the last block; stored
  const int padding = static_cast<int>((8 - (bit + 3) % 8) % 8);
  if (bits.Get(padding) != 0) return false;
  const std::uint32_t length = bits.Get(16), complement = bits.Get(16);
  return bits.Inside() && (length ^ complement) == 0xffff;
}

std::int64_t FindBlockStart(const std::uint8_t* data, std::size_t size, std::int64_t fromBit, std::int64_t toBit) {
  for (std::int64_t bit = fromBit; bit < toBit; ++bit) {
    const std::uint64_t head = TBits(data, size, bit).Peek();
    if ((head & 7) == 4) {
      // The counts of literal/length and distance codes, before the costly rest.
      if (((head >> 3) & 31) <= 29 && ((head >> 8) & 31) <= 29 && DynamicHeaderAt(data, size, bit)) return bit;
    } else if ((head & 7) == 0 && StoredHeaderAt(data, size, bit)) {
      return bit;
    }
  }
  return -1;
}

}  // namespace blocks
