#include "BlockFinder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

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
    if (byte + 8 <= Size && std::endian::native == std::endian::little) {
      std::memcpy(&word, Data + byte, 8);
    } else {
      for (std::size_t i = 0; byte + i < Size && i < 8; ++i) word |= std::uint64_t{Data[byte + i]} << (8 * i);
    }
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

// The code-length code, by the length of each of its 19 symbols' codes (at most 7 bits; 0: none): a table
// that maps the next 7 bits of the input to a symbol and its code's length. Codes are packed from their
// most significant bit on, so a code's bits in the input are its bits reversed.
class TCodeLengthCode {
 public:
  // False where the lengths make no complete code.
  bool Build(const std::uint8_t* lengths) {
    std::array<int, 8> count{};
    for (int s = 0; s < 19; ++s) ++count[lengths[s]];
    count[0] = 0;
    int left = 1;
    for (int length = 1; length <= 7; ++length) {
      left = 2 * left - count[length];
      if (left < 0) return false;
    }
    if (left != 0) return false;
    std::array<int, 8> next{};
    for (int length = 1, code = 0; length <= 7; ++length) {
      code = (code + count[length - 1]) << 1;
      next[length] = code;
    }
    for (int s = 0; s < 19; ++s) {
      const int length = lengths[s];
      if (length == 0) continue;
      const int code = next[length]++;
      int reversed = 0;
      for (int i = 0; i < length; ++i) reversed |= ((code >> i) & 1) << (length - 1 - i);
      for (int fill = reversed; fill < 128; fill += 1 << length)
        Table[static_cast<std::size_t>(fill)] = static_cast<std::uint8_t>(s << 3 | length);
    }
    return true;
  }
  // The next symbol.
  int Decode(TBits& bits) const {
    const std::uint8_t entry = Table[bits.Peek() & 127];
    bits.Get(entry & 7);
    return entry >> 3;
  }

 private:
  std::array<std::uint8_t, 128> Table{};
};

// Kraft's sum of a code of at most 15 bits, in units of 2^-15, built up a length at a time: the code is
// complete where it comes to 2^15, over-subscribed where it passes that.
class TKraftSum {
 public:
  bool Add(int length, int times = 1) {
    if (length != 0) Sum += times * (1 << (15 - length));
    return Sum <= (1 << 15);
  }
  bool Complete() const { return Sum == (1 << 15); }

 private:
  int Sum = 0;
};

constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

}  // namespace

namespace {

// A dynamic block's header at `bit`, the stream's last block or not.
bool DynamicCodesAt(const std::uint8_t* data, std::size_t size, std::int64_t bit) {
  TBits bits(data, size, bit);
  if (bits.Get(3) >> 1 != 2) return false;  // dynamic codes
  const int literals = static_cast<int>(bits.Get(5)) + 257, distances = static_cast<int>(bits.Get(5)) + 1;
  const int codeLengthCodes = static_cast<int>(bits.Get(4)) + 4;
  if (literals > 286 || distances > 30) return false;
  std::array<std::uint8_t, 19> codeLengths{};
  for (int i = 0; i < codeLengthCodes; ++i)
    codeLengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(bits.Get(3));
  TCodeLengthCode code;
  if (!code.Build(codeLengths.data())) return false;
  // The lengths of the literal/length codes, then of the distance codes; each code complete, and never
  // over-subscribed on the way (which ends most false finds within a few lengths).
  TKraftSum literalSum, distanceSum;
  bool endOfBlock = false;
  int previous = -1;
  const int total = literals + distances;
  for (int n = 0; n < total;) {
    const int symbol = code.Decode(bits);
    int length = symbol, times = 1;
    if (symbol == 16) {
      if (previous < 0) return false;
      length = previous;
      times = 3 + static_cast<int>(bits.Get(2));
    } else if (symbol == 17) {
      length = 0;
      times = 3 + static_cast<int>(bits.Get(3));
    } else if (symbol == 18) {
      length = 0;
      times = 11 + static_cast<int>(bits.Get(7));
    }
    if (!bits.Inside() || n + times > total) return false;
    // A repeat may run from the literal/length codes into the distance codes.
    for (int i = 0; i < times; ++i, ++n) {
      if (n < literals) {
        if (!literalSum.Add(length)) return false;
        if (n == 256) endOfBlock = length != 0;
      } else if (!distanceSum.Add(length)) {
        return false;
      }
    }
    previous = length;
  }
  return endOfBlock && literalSum.Complete() && distanceSum.Complete();
}

}  // namespace

bool DynamicHeaderAt(const std::uint8_t* data, std::size_t size, std::int64_t bit) {
  return TBits(data, size, bit).Get(1) == 0 && DynamicCodesAt(data, size, bit);  // not the last block
}

namespace {

// A stored block's header at `bit` (the stream's last block where `last` allows it): the byte where its
// data begin, and their length; -1 where there is none.
std::int64_t StoredDataAt(const std::uint8_t* data, std::size_t size, std::int64_t bit, std::uint32_t& length,
                          bool last) {
  TBits bits(data, size, bit);
  if (bits.Get(3) >> (last ? 1 : 0) != 0) return -1;  // stored
  const int padding = static_cast<int>((8 - (bit + 3) % 8) % 8);
  if (bits.Get(padding) != 0) return -1;
  length = bits.Get(16);
  const std::uint32_t complement = bits.Get(16);
  if (!bits.Inside() || (length ^ complement) != 0xffff) return -1;
  return (bit + 3 + padding) / 8 + 4;
}

}  // namespace

bool StoredHeaderAt(const std::uint8_t* data, std::size_t size, std::int64_t bit) {
  // A length that matches its complement is found by chance once in 64 KiB of other data: the block
  // after it must begin with a header too, a dynamic one or another stored one.
  std::uint32_t length = 0;
  const std::int64_t begin = StoredDataAt(data, size, bit, length, false);
  if (begin < 0) return false;
  const std::int64_t next = 8 * (begin + length);
  if (next + 8 * 5 > static_cast<std::int64_t>(8 * size)) return false;
  std::uint32_t nextLength = 0;
  return DynamicCodesAt(data, size, next) || StoredDataAt(data, size, next, nextLength, true) >= 0;
}

bool SameBlockStart(const std::uint8_t* data, std::size_t size, std::int64_t at, std::int64_t next) {
  if (at == next) return true;
  const std::int64_t from = std::min(at, next), to = std::max(at, next);
  const std::int64_t lengthAt = (to + 3 + 7) / 8;  // where the stored block's length would be, from either
  if ((from + 3 + 7) / 8 != lengthAt || from < 0 || lengthAt > static_cast<std::int64_t>(size)) return false;
  // Every bit from the earlier place on to the length: 0 (a header that reads as a stored block's there).
  for (std::int64_t b = from; b < 8 * lengthAt; ++b)
    if (((data[static_cast<std::size_t>(b / 8)] >> (b % 8)) & 1) != 0) return false;
  return StoredHeaderAt(data, size, next);
}

namespace {

// Sums of Kraft's terms (2^(7 - length), none for length 0) of four lengths of the code-length code,
// three bits each: the code is complete where the terms of all its lengths add up to 128.
struct TKraft {
  std::array<std::uint16_t, 4096> Sum{};
  TKraft() {
    for (unsigned lengths = 0; lengths < 4096; ++lengths)
      for (int i = 0; i < 4; ++i)
        if (const unsigned length = (lengths >> (3 * i)) & 7; length != 0)
          Sum[lengths] = static_cast<std::uint16_t>(Sum[lengths] + (1u << (7 - length)));
  }
};
const TKraft kKraft;

// Whether the code-length code of a dynamic header whose bits, from the header's first, are `head` and
// (from its bit 17, where the lengths begin) `lengths`, is complete.
bool CompleteCodeLengthCode(std::uint64_t head, std::uint64_t lengths) {
  const int count = static_cast<int>((head >> 13) & 15) + 4;
  lengths &= (std::uint64_t{1} << (3 * count)) - 1;  // the lengths not given are 0
  const unsigned sum = kKraft.Sum[lengths & 4095] + kKraft.Sum[(lengths >> 12) & 4095] +
                       kKraft.Sum[(lengths >> 24) & 4095] + kKraft.Sum[(lengths >> 36) & 4095] +
                       kKraft.Sum[(lengths >> 48) & 4095];
  return sum == 128;
}

// Where a stored block's length and its complement may stand: byte `at` and the three after it.
bool LengthAndComplement(const std::uint8_t* data, std::size_t at) {
  return (data[at] ^ data[at + 2]) == 0xff && (data[at + 1] ^ data[at + 3]) == 0xff;
}

}  // namespace

std::int64_t FindBlockStart(const std::uint8_t* data, std::size_t size, std::int64_t fromBit,
                            std::int64_t toBit) {
  // 40 places at a time, from two 64-bit looks: where the block is not the last (its first bit 0), its
  // type is that of dynamic codes (the two bits after it 0, 1) and both counts of codes can be (at most 29
  // more than the least, not 30 or 31: their four high bits not all set). Those few get the test of their
  // code-length code, the rarer ones that pass it the whole header's. A stored block's length and complement
  // are sought byte by byte (their match is rare), and its start in the bits before them.
  constexpr int kPlaces = 40;
  for (std::int64_t bit = fromBit; bit < toBit; bit += kPlaces) {
    const std::uint64_t low = TBits(data, size, bit).Peek(), high = TBits(data, size, bit + 64).Peek();
    std::uint64_t places = ~low & ~(low >> 1) & (low >> 2);
    places &= ~((low >> 4) & (low >> 5) & (low >> 6) & (low >> 7));
    places &= ~((low >> 9) & (low >> 10) & (low >> 11) & (low >> 12));
    const int span = static_cast<int>(std::min<std::int64_t>(kPlaces, toBit - bit));
    places &= (std::uint64_t{1} << span) - 1;
    std::int64_t found = -1;
    for (; places != 0; places &= places - 1) {
      const int i = std::countr_zero(places);
      // The code-length code's lengths begin 17 bits on; 57 bits hold the most there can be.
      const std::uint64_t lengths = (low >> (i + 17)) | (high << (64 - i - 17));
      if (CompleteCodeLengthCode(low >> i, lengths) && DynamicHeaderAt(data, size, bit + i)) {
        found = bit + i;
        break;
      }
    }
    // Stored blocks that begin among these places, before the dynamic one found: a header there has its
    // length one byte on, or two where it ends in the next byte.
    const std::int64_t last = found >= 0 ? found - 1 : std::min(bit + kPlaces, toBit) - 1;
    for (std::int64_t byte = bit / 8 + 1; byte <= last / 8 + 2; ++byte) {
      if (static_cast<std::size_t>(byte) + 4 > size ||
          !LengthAndComplement(data, static_cast<std::size_t>(byte)))
        continue;
      for (std::int64_t at = std::max(8 * byte - 10, bit); at <= std::min(8 * byte - 3, last); ++at)
        if (StoredHeaderAt(data, size, at)) return at;
    }
    if (found >= 0) return found;
  }
  return -1;
}

}  // namespace blocks
