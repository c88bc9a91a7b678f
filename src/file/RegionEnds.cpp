#include "RegionEnds.h"

#include <zlib.h>

#include <algorithm>

namespace regionends {

namespace {

// The sample takes about 40 chunks. Should a zlib make blocks otherwise than the steering expects, it ends
// after this many with the ends it has.
constexpr int kMostChunks = 80;

enum Kind { kStored, kFixed, kDynamic };

// The steps that make the sample: the data, and the stream that zlib makes of it a chunk at a time.
class TMaker {
 public:
  explicit TMaker(TSample& sample) : Sample(sample) {}
  ~TMaker() {
    if (Ready) deflateEnd(&Z);
  }
  TMaker(const TMaker&) = delete;
  TMaker& operator=(const TMaker&) = delete;

  bool Start() {
    // The smallest window and memory: the chunks are short, and so is the check.
    Ready = deflateInit2(&Z, 1, Z_DEFLATED, -9, 2, Z_DEFAULT_STRATEGY) == Z_OK;
    return Ready;
  }

  // Deflates a chunk of `kind` as a block of its own, ended with Z_BLOCK: `end` is set to where the block
  // ends, counted from the stream's first bit. A fixed block gets `long9` literals of 9-bit codes and one
  // of an 8-bit code: 3 + 8 + 9 * long9 + 7 bits in all, which ends it 2 + long9 bits after the bit it
  // began at.
  bool Add(Kind kind, int long9, std::int64_t& end) {
    // The parameters first: a change deflates the input given so far with the old ones.
    if (deflateParams(&Z, kind == kStored ? 0 : 1, kind == kFixed ? Z_FIXED : Z_DEFAULT_STRATEGY) != Z_OK)
      return false;
    const std::size_t at = Sample.Data.size();
    if (kind == kFixed)
      AddLiterals(long9);
    else
      AddLetters();
    Sample.Stream.resize(Sample.Stream.size() + 2 * (Sample.Data.size() - at) + 64);
    Z.next_in = Sample.Data.data() + at;
    Z.avail_in = static_cast<uInt>(Sample.Data.size() - at);
    Z.next_out = Sample.Stream.data() + Z.total_out;
    Z.avail_out = static_cast<uInt>(Sample.Stream.size() - Z.total_out);
    unsigned pending = 0;
    int bits = 0;  // the block's last bits, which zlib holds until it has a byte
    if (deflate(&Z, Z_BLOCK) != Z_OK || Z.avail_in != 0 || deflatePending(&Z, &pending, &bits) != Z_OK)
      return false;
    end = 8 * static_cast<std::int64_t>(Z.total_out + pending) + bits;
    return true;
  }

  bool Finish() {
    Sample.Stream.resize(Sample.Stream.size() + 64);
    Z.next_out = Sample.Stream.data() + Z.total_out;
    Z.avail_out = static_cast<uInt>(Sample.Stream.size() - Z.total_out);
    const bool ok = deflate(&Z, Z_FINISH) == Z_STREAM_END;
    Sample.Stream.resize(Z.total_out);
    return ok;
  }

 private:
  std::uint32_t Next() {
    Random = Random * 1103515245u + 12345u;
    return (Random >> 16) & 0x7fff;
  }

  // 60 to 159 letters of a small alphabet, some far more common than others, so that dynamic codes beat
  // fixed ones even in a short chunk. Its length and alphabet vary, and with them where its block ends.
  void AddLetters() {
    const std::uint32_t length = 60 + Next() % 100, letters = 3 + Next() % 6, first = 'a' + Next() % 16;
    for (std::uint32_t k = 0; k < length; ++k) {
      const std::uint32_t r = Next() & 0xff;
      std::uint32_t letter = 0;
      while (letter + 1 < letters && r < (256u >> (letter + 1))) ++letter;
      Sample.Data.push_back(static_cast<std::uint8_t>(first + letter));
    }
  }

  // A digit (an 8-bit code), then `long9` bytes from 144 up (9-bit codes), none seen for a while: no
  // match, only literals.
  void AddLiterals(int long9) {
    Sample.Data.push_back(static_cast<std::uint8_t>('0' + Next() % 10));
    for (int k = 0; k < long9; ++k) {
      Sample.Data.push_back(static_cast<std::uint8_t>(144 + Literal));
      Literal = (Literal + 1) % 112;
    }
  }

  TSample& Sample;
  z_stream Z{};
  bool Ready = false;
  std::uint32_t Random = 1;
  std::uint32_t Literal = 0;
};

// The type of the block that begins at `bit`: the two bits after its last-block bit (0 stored, 1 fixed,
// 2 dynamic).
int BlockType(const std::vector<std::uint8_t>& stream, std::int64_t bit) {
  const auto at = [&](std::int64_t b) { return stream[static_cast<std::size_t>(b / 8)] >> (b % 8) & 1; };
  return at(bit + 1) | at(bit + 2) << 1;
}

// Deflates chunk after chunk, choosing each one's kind of block for the bit at which the block before it
// ended, until
// - a dynamic block and a stored one (the kinds the parallel reader finds, where regions end) have each
//   followed an end at every bit of a byte;
// - a fixed block has ended at every bit, where it followed an end at bit 1 to 5: its 3-bit header lies
//   within the byte that holds that end, so an engine given the input up to that byte may begin it, and
//   then takes it as the run's last block (EndWithThisBlock), ending it within kLookAhead bytes.
// A fixed block, whose length is chosen, also takes the end to a bit where something is wanted. What is
// had is judged by the blocks zlib made (it may make a chunk's block of another kind than asked).
bool Deflate(TSample& sample) {
  TMaker maker(sample);
  if (!maker.Start()) return false;
  bool dynamicAfter[8] = {}, storedAfter[8] = {}, fixedEnded[8] = {};
  const auto missing = [](const bool* had) { return static_cast<int>(std::find(had, had + 8, false) - had); };
  std::int64_t end = 0;  // where the last block ended, from the stream's first bit
  for (int i = 0; i < kMostChunks; ++i) {
    const int bit = static_cast<int>(end % 8);
    const bool fixedFromHere = bit >= 1 && bit <= 5;
    Kind kind = kFixed;
    int to = 3;  // for a fixed block, the bit it is to end at (3: one from which a fixed block may follow)
    if (!dynamicAfter[bit] || i == 0)
      kind = kDynamic;
    else if (!storedAfter[bit])
      kind = kStored;
    else if (fixedFromHere && missing(fixedEnded) < 8)
      to = missing(fixedEnded);
    else if (missing(dynamicAfter) < 8)
      to = missing(dynamicAfter);
    else if (missing(storedAfter) < 8)
      to = missing(storedAfter);
    else if (missing(fixedEnded) == 8)
      break;
    const std::int64_t begin = end;
    if (!maker.Add(kind, (to - bit - 2 + 16) % 8, end)) return false;
    if (begin == 0) continue;  // the stream's start, no block's end
    const int type = BlockType(sample.Stream, begin);
    if (type == 2) dynamicAfter[bit] = true;
    if (type == 0) storedAfter[bit] = true;
    if (type == 1 && fixedFromHere) fixedEnded[end % 8] = true;
  }
  return maker.Finish();
}

// Inflates the stream with zlib, a block at a time: where each block ends, and whether the stream gives
// the data back.
bool FindEnds(TSample& sample) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  std::vector<std::uint8_t> out(sample.Data.size() + 1);
  z.next_in = sample.Stream.data();
  z.avail_in = static_cast<uInt>(sample.Stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int r = Z_OK;
  while (r == Z_OK) {
    r = inflate(&z, Z_BLOCK);
    // data_type: 128 at a block's end, 64 where that block was the last, the bits held in its low six.
    if (r == Z_OK && (z.data_type & 128) != 0 && (z.data_type & 64) == 0 && z.total_out > 0) {
      const std::int64_t bit = 8 * static_cast<std::int64_t>(z.total_in) - (z.data_type & 63);
      const int type = BlockType(sample.Stream, bit);
      sample.Ends.push_back({bit, static_cast<std::uint32_t>(z.total_out), type == 0 || type == 2});
    }
  }
  inflateEnd(&z);
  return r == Z_STREAM_END && z.total_out == sample.Data.size() &&
         std::equal(sample.Data.begin(), sample.Data.end(), out.begin());
}

}  // namespace

bool MakeSample(TSample& sample) noexcept {
  try {
    return Deflate(sample) && FindEnds(sample);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace regionends
