// Where a deflate block may begin in a stream whose earlier blocks are not known: the blocks a deflater
// makes are found at every bit offset, and the stream's last block, and a stored block's length that
// matches its complement by chance, are not taken for a place to begin.
#include "BlockFinder.h"

#include <zlib.h>

#include <array>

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

}  // namespace
