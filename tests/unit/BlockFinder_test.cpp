// Where a deflate block may begin in a stream whose earlier blocks are not known: the blocks a deflater
// makes are found at every bit offset, and the stream's last block, and a stored block's length that
// matches its complement by chance, are not taken for a place to begin.
#include "BlockFinder.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

int BitAt(const Bytes& b, std::int64_t bit) {
  return b[static_cast<std::size_t>(bit / 8)] >> (bit % 8) & 1;
}

TEST(BlockFinder, TheBlocksADeflaterMakesAreFoundAtEveryBitOffset) {
  // Many small blocks of dynamic codes, and stored blocks among them where the data do not compress.
  Bytes data = Words(600000, 5);
  for (std::size_t at = 100000; at < data.size(); at += 150000) {
    const Bytes noise = Noise(20000, static_cast<std::uint32_t>(at));
    std::copy(noise.begin(), noise.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
  }
  std::array<int, 8> dynamicAt{}, storedAt{};
  for (const Bytes& stream : {ZlibStreamWith(data, 6, 15, {}, 1), ZlibStream(data, 9), ZlibStream(data, 1)}) {
    const std::vector<BlockEnd> ends = BlockEnds(stream);
    ASSERT_GT(ends.size(), 10u);
    for (const BlockEnd& e : ends) {
      const std::int64_t bit = 8 * static_cast<std::int64_t>(e.Next) - e.Bits;
      const int type = BitAt(stream, bit + 1) | BitAt(stream, bit + 2) << 1;
      if (type == 1) continue;        // fixed codes: nothing to check them by
      if (BitAt(stream, bit) == 1) {  // the last block
        EXPECT_EQ(blocks::FindBlockStart(stream.data(), stream.size(), bit, bit + 1), -1);
        continue;
      }
      if (type == 2) {
        EXPECT_TRUE(blocks::DynamicHeaderAt(stream.data(), stream.size(), bit)) << bit;
        ++dynamicAt[bit % 8];
      } else {
        // Only where the block after it has a header to check it by: not one of fixed codes.
        const std::int64_t lengthAt = (bit + 3 + 7) / 8;
        const std::int64_t next = 8 * (lengthAt + 4 +
                                       (stream[static_cast<std::size_t>(lengthAt)] |
                                        stream[static_cast<std::size_t>(lengthAt) + 1] << 8));
        if ((BitAt(stream, next + 1) | BitAt(stream, next + 2) << 1) == 1) continue;
        EXPECT_TRUE(blocks::StoredHeaderAt(stream.data(), stream.size(), bit)) << bit;
        ++storedAt[bit % 8];
      }
      // The search from there finds it (a stored block may be seen from an earlier 0 bit on: its
      // header and the bits up to its length are all 0).
      const std::int64_t found = blocks::FindBlockStart(stream.data(), stream.size(), bit, bit + 1);
      EXPECT_EQ(found, bit);
    }
  }
  for (int offset = 0; offset < 8; ++offset) EXPECT_GT(dynamicAt[offset], 0) << offset;
  int stored = 0;
  for (int n : storedAt) stored += n;
  EXPECT_GT(stored, 0);
}

TEST(BlockFinder, TheStreamsLastBlockIsNoPlaceToBegin) {
  Bytes stream = ZlibStreamWith(Words(300000, 6), 6, 15, {}, 1);
  const std::vector<BlockEnd> ends = BlockEnds(stream);
  int checked = 0;
  for (const BlockEnd& e : ends) {
    const std::int64_t bit = 8 * static_cast<std::int64_t>(e.Next) - e.Bits;
    if (!blocks::DynamicHeaderAt(stream.data(), stream.size(), bit)) continue;
    Bytes last = stream;
    last[static_cast<std::size_t>(bit / 8)] |= static_cast<std::uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(blocks::DynamicHeaderAt(last.data(), last.size(), bit));
    EXPECT_NE(blocks::FindBlockStart(last.data(), last.size(), bit, bit + 1), bit);
    ++checked;
  }
  EXPECT_GT(checked, 5);
}

// A stored block's length and complement turn up by chance about once in 64 KiB of other data: such a
// find counts only where the block after its data begins with a header too.
TEST(BlockFinder, AStoredLengthThatMatchesByChanceIsNoBlock) {
  const Bytes noise = Noise(5000, 3);
  // A zlib stream whose first block (after its 2-byte header) has dynamic codes and is not the last.
  const Bytes flushed = ZlibStreamFlushed(Words(50000, 4), 6, 50000, Z_SYNC_FLUSH);
  const Bytes dynamic(flushed.begin() + 2, flushed.end());
  const std::uint8_t stored[] = {0x00, 100, 0x00, 0x9b, 0xff};  // header bits and padding, then 100, ~100
  const std::uint8_t emptyStored[] = {0x00, 0, 0, 0xff, 0xff};
  struct Case {
    const char* Name;
    Bytes After;  // what follows the 100 bytes of the stored block
    bool Found;
  } cases[] = {
      {"noise after it", Bytes(noise.begin(), noise.begin() + 400), false},
      {"a stored block after it",
       [&] {
         Bytes b(std::begin(emptyStored), std::end(emptyStored));
         b.insert(b.end(), noise.begin(), noise.begin() + 400);
         return b;
       }(),
       true},
      {"a block of dynamic codes after it", dynamic, true},
      {"the data end before the next header", Bytes{}, false},
  };
  for (const Case& c : cases) {
    Bytes b(noise.begin(), noise.begin() + 1000);
    b.insert(b.end(), std::begin(stored), std::end(stored));
    b.insert(b.end(), noise.begin() + 1000, noise.begin() + 1100);
    b.insert(b.end(), c.After.begin(), c.After.end());
    EXPECT_EQ(blocks::StoredHeaderAt(b.data(), b.size(), 8 * 1000), c.Found) << c.Name;
    // The bits before the length are all 0 from bit 8000 on: a search from there finds the first of them.
    EXPECT_EQ(blocks::FindBlockStart(b.data(), b.size(), 8 * 1000, 8 * 1000 + 5), c.Found ? 8 * 1000 : -1)
        << c.Name;
  }
}

// Bits as deflate packs them, from each byte's lowest bit on.
class TBitWriter {
 public:
  // `count` bits of `value`, its lowest first: a header's fields, a length's extra bits.
  void Put(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) PutBit((value >> i) & 1);
  }
  // A Huffman code of `length` bits, its highest bit first.
  void PutCode(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) PutBit((code >> i) & 1);
  }
  void ToByte() {
    while (Bits % 8 != 0) PutBit(0);
  }
  std::int64_t Bit() const { return Bits; }
  const Bytes& Data() const { return Out; }

 private:
  void PutBit(unsigned bit) {
    if (Bits % 8 == 0) Out.push_back(0);
    Out.back() = static_cast<std::uint8_t>(Out.back() | bit << (Bits % 8));
    ++Bits;
  }
  Bytes Out;
  std::int64_t Bits = 0;
};

// The codes deflate gives a code's lengths (0: no code): shorter ones first, in the order of the symbols
// within a length. (For lengths that make no complete code, what that rule gives.)
std::vector<std::uint32_t> CanonicalCodes(const std::vector<int>& lengths) {
  std::array<std::uint32_t, 17> count{}, next{};
  for (const int length : lengths) count[static_cast<std::size_t>(length)] += length != 0 ? 1 : 0;
  for (std::size_t length = 1, code = 0; length <= 16; ++length) {
    code = (code + count[length - 1]) << 1;
    next[length] = static_cast<std::uint32_t>(code);
  }
  std::vector<std::uint32_t> codes(lengths.size());
  for (std::size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) codes[s] = next[static_cast<std::size_t>(lengths[s])]++;
  return codes;
}

// A block of dynamic codes: its code-length code (by symbol), the lengths of its literal/length codes
// (257 to 286 of them) and of its distance codes, and the literal 'a' then the end-of-block code where
// those have codes.
struct TDynamicBlock {
  bool Last = false;
  std::vector<int> CodeLengthCode, Literals, Distances;

  // Written after `before` bits of 1: the bit where it begins.
  std::int64_t WriteTo(TBitWriter& w, int before) const {
    w.Put(0xff, before);
    const std::int64_t begin = w.Bit();
    static constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    int sent = 4;
    for (int i = 0; i < 19; ++i)
      if (CodeLengthCode[static_cast<std::size_t>(kOrder[i])] != 0) sent = std::max(sent, i + 1);
    w.Put(Last ? 1 : 0, 1);
    w.Put(2, 2);
    w.Put(static_cast<std::uint32_t>(Literals.size() - 257), 5);
    w.Put(static_cast<std::uint32_t>(Distances.size() - 1), 5);
    w.Put(static_cast<std::uint32_t>(sent - 4), 4);
    for (int i = 0; i < sent; ++i)
      w.Put(static_cast<std::uint32_t>(CodeLengthCode[static_cast<std::size_t>(kOrder[i])]), 3);
    // The lengths, runs of 0 as codes 17 and 18.
    const std::vector<std::uint32_t> codes = CanonicalCodes(CodeLengthCode);
    const auto put = [&](int symbol) {
      w.PutCode(codes[static_cast<std::size_t>(symbol)], CodeLengthCode[static_cast<std::size_t>(symbol)]);
    };
    std::vector<int> all = Literals;
    all.insert(all.end(), Distances.begin(), Distances.end());
    for (std::size_t i = 0; i < all.size();) {
      std::size_t run = 0;
      while (i + run < all.size() && all[i + run] == 0 && run < 138) ++run;
      if (run >= 11) {
        put(18);
        w.Put(static_cast<std::uint32_t>(run - 11), 7);
      } else if (run >= 3) {
        put(17);
        w.Put(static_cast<std::uint32_t>(run - 3), 3);
      } else {
        run = 1;
        put(all[i]);
      }
      i += run;
    }
    const std::vector<std::uint32_t> literalCodes = CanonicalCodes(Literals);
    for (const int symbol : {static_cast<int>('a'), 256})
      if (Literals[static_cast<std::size_t>(symbol)] != 0)
        w.PutCode(literalCodes[static_cast<std::size_t>(symbol)], Literals[static_cast<std::size_t>(symbol)]);
    return begin;
  }
};

// Lengths of a code of `count` symbols: those given, the others 0.
std::vector<int> Lengths(std::size_t count, std::initializer_list<std::pair<int, int>> given) {
  std::vector<int> lengths(count, 0);
  for (const auto& [symbol, length] : given) lengths[static_cast<std::size_t>(symbol)] = length;
  return lengths;
}

// What zlib's inflate makes of raw deflate data: a data error, or the bytes it gives.
std::pair<bool, Bytes> ZlibInflates(const Bytes& raw) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  Bytes out(64);
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&z, Z_SYNC_FLUSH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return {result != Z_DATA_ERROR, out};
}

// A header of dynamic codes that a deflater could make, and the same with one fault each (inflate refuses
// each, but for the mark of the stream's last block): a search finds the first at every bit offset, and
// none of the others.
TEST(BlockFinder, DynamicHeadersWithOneFaultAreNoBlocks) {
  // 'a' and the end of the block with codes of 1 bit, two distance codes of 1 bit; their lengths sent
  // with codes of 1 bit for the length 1 and for runs of 0.
  const TDynamicBlock valid{false, Lengths(19, {{1, 1}, {18, 1}}), Lengths(257, {{'a', 1}, {256, 1}}),
                            Lengths(2, {{0, 1}, {1, 1}})};
  const auto with = [&](const std::function<void(TDynamicBlock&)>& change) {
    TDynamicBlock b = valid;
    change(b);
    return b;
  };
  const struct {
    const char* Name;
    TDynamicBlock Block;
    bool Found;
  } cases[] = {
      {"sound", valid, true},
      {"the stream's last block", with([](TDynamicBlock& b) { b.Last = true; }), false},
      {"an incomplete code-length code", with([](TDynamicBlock& b) {
         b.CodeLengthCode = Lengths(19, {{1, 1}, {18, 2}});
       }),
       false},
      {"an over-subscribed code-length code", with([](TDynamicBlock& b) {
         b.CodeLengthCode = Lengths(19, {{0, 1}, {1, 1}, {18, 1}});
       }),
       false},
      {"an incomplete literal/length code", with([](TDynamicBlock& b) {
         b.CodeLengthCode = Lengths(19, {{1, 1}, {2, 2}, {18, 2}});
         b.Literals = Lengths(257, {{'a', 1}, {256, 2}});
       }),
       false},
      {"an over-subscribed literal/length code", with([](TDynamicBlock& b) {
         b.Literals = Lengths(257, {{'a', 1}, {'b', 1}, {256, 1}});
       }),
       false},
      {"no end-of-block code", with([](TDynamicBlock& b) {
         b.Literals = Lengths(257, {{'a', 1}, {'b', 1}});
       }),
       false},
      {"an incomplete distance code", with([](TDynamicBlock& b) {
         b.CodeLengthCode = Lengths(19, {{1, 1}, {2, 2}, {18, 2}});
         b.Distances = Lengths(2, {{0, 1}, {1, 2}});
       }),
       false},
      {"287 literal/length codes", with([](TDynamicBlock& b) { b.Literals.resize(287); }), false},
  };
  for (const auto& c : cases) {
    TBitWriter alone;
    c.Block.WriteTo(alone, 0);
    alone.ToByte();
    const auto [accepted, out] = ZlibInflates(alone.Data());
    // (The last block is one that inflate takes.)
    EXPECT_EQ(accepted, c.Found || c.Block.Last) << c.Name;
    if (c.Found) {
      EXPECT_EQ(out, Bytes{'a'}) << c.Name;
    }
    for (int before = 0; before < 8; ++before) {
      TBitWriter w;
      const std::int64_t begin = c.Block.WriteTo(w, before);
      w.ToByte();
      const Bytes& data = w.Data();
      EXPECT_EQ(blocks::DynamicHeaderAt(data.data(), data.size(), begin), c.Found)
          << c.Name << ", " << before;
      EXPECT_EQ(blocks::FindBlockStart(data.data(), data.size(), 0, begin + 1), c.Found ? begin : -1)
          << c.Name << ", " << before;
    }
  }
}

// `bits` ('0' and '1'), then a stored block of "abc" (not the last) whose length's complement is
// `complement`, then an empty stored block, the last: the bit where the first stored block begins.
std::int64_t WriteStored(TBitWriter& w, const std::string& bits, std::uint32_t complement = 0xfffc) {
  for (const char bit : bits) w.Put(bit == '1' ? 1 : 0, 1);
  const std::int64_t begin = w.Bit();
  w.Put(0, 3);
  w.ToByte();
  w.Put(3, 16);
  w.Put(complement, 16);
  for (const char c : {'a', 'b', 'c'}) w.Put(static_cast<std::uint8_t>(c), 8);
  w.Put(1, 3);
  w.ToByte();
  w.Put(0, 16);
  w.Put(0xffff, 16);
  return begin;
}

// A stored block's length must match its complement (inflate refuses it otherwise), in the block found
// and in the one after its data.
TEST(BlockFinder, AStoredBlockWhoseLengthDoesNotMatchItsComplementIsNoBlock) {
  const struct {
    const char* Name;
    std::uint32_t Complement;
    bool Found;
  } cases[] = {{"matching", 0xfffc, true},
               {"one bit of the complement wrong", 0xfffc ^ 0x100, false},
               {"the complement equal to the length", 3, false}};
  for (const auto& c : cases) {
    TBitWriter alone;
    WriteStored(alone, "", c.Complement);
    const auto [accepted, out] = ZlibInflates(alone.Data());
    EXPECT_EQ(accepted, c.Found) << c.Name;
    if (c.Found) {
      EXPECT_EQ(out, (Bytes{'a', 'b', 'c'})) << c.Name;
    }
    for (const std::string before : {"", "1", "101", "1111111"}) {
      TBitWriter w;
      const std::int64_t begin = WriteStored(w, before, c.Complement);
      const Bytes& data = w.Data();
      EXPECT_EQ(blocks::StoredHeaderAt(data.data(), data.size(), begin), c.Found) << c.Name << ", " << before;
      EXPECT_EQ(blocks::FindBlockStart(data.data(), data.size(), begin, begin + 1), c.Found ? begin : -1)
          << c.Name << ", " << before;
    }
  }
}

// Whether the block a run of the blocks before stands at (`at`) is the one a search found (`next`): the
// same bit, or a stored block seen from a 0 bit before its header or from one within its header and the
// bits up to its length, both reading the same length.
TEST(BlockFinder, ARunAndASearchStandAtTheSameBlockOnlyWhereTheSameStoredHeaderReadsFromBoth) {
  const struct {
    const char* Name;
    std::string Before;  // the bits before the stored block (which begins at its length in bits)
    std::int64_t At, Next;
    bool Same;
    std::size_t Size = 0;  // the bytes that may be read, where fewer than all
    std::uint32_t Complement = 0xfffc;
  } cases[] = {
      {"the same bit", "1111110000000", 13, 13, true},
      {"seen 1 bit early", "1111110000000", 13, 12, true},
      {"seen 4 bits early", "1111110000000", 13, 9, true},
      {"seen 7 bits early", "1111110000000", 13, 6, true},
      {"the run 1 bit short of it", "1111110000000", 12, 13, true},
      {"the run 7 bits short of it", "1111110000000", 6, 13, true},
      {"seen from within its header", "111", 3, 4, true},
      {"seen from the last bit a header before its length can begin at", "111", 3, 5, true},
      {"a 1 between the run and the block", "1111110010000", 6, 13, false},
      {"a 1 between the run and the block, the run on it", "1111110010000", 8, 13, false},
      {"a 1 between the block seen early and the run", "1111110010000", 13, 6, false},
      {"a 1 where the block would begin", "1111110000000", 13, 5, false},
      {"a length that does not match its complement", "1111110000000", 13, 12, false, 0, 0xfffc ^ 0x100},
      {"lengths in different bytes", "0000000000000", 5, 13, false},
      {"lengths in different bytes, seen early", "0000000000000", 13, 5, false},
      {"lengths in different bytes, seen late", "111", 3, 8, false},
      {"a bit before the data", "00000", 5, -2, false},
      {"the length past the bytes that may be read", "1111110000000", 12, 13, false, 1},
  };
  for (const auto& c : cases) {
    TBitWriter w;
    ASSERT_EQ(WriteStored(w, c.Before, c.Complement), static_cast<std::int64_t>(c.Before.size())) << c.Name;
    const Bytes data(w.Data().begin(),
                     w.Data().begin() + static_cast<std::ptrdiff_t>(c.Size != 0 ? c.Size : w.Data().size()));
    EXPECT_EQ(blocks::SameBlockStart(data.data(), data.size(), c.At, c.Next), c.Same) << c.Name;
  }
}

}  // namespace
