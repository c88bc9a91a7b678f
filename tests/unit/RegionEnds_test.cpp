// The check that an engine's runs end regions at zlib's bits: the stream it is made on has the ends it
// needs, the check finds an end reported even one bit off at any bit of a byte, and the verdict fast runs
// take is the check's on this build's engine.
#include "RegionEnds.h"

#include <zlib.h>

#include <set>
#include <string>

#include "test_support.h"

namespace {

using regionends::TSample;

// The type of the block that begins at bit `bit` of `stream` (0 stored, 1 fixed, 2 dynamic).
int TypeAt(const Bytes& stream, std::int64_t bit) {
  const auto at = [&](std::int64_t b) { return (stream[static_cast<std::size_t>(b / 8)] >> (b % 8)) & 1; };
  return at(bit + 1) | at(bit + 2) << 1;
}

// The faults an engine's run might have: an end at bit `Bit` of a byte reported one bit late, an end
// rounded up to a whole byte, no end where there is one, a byte of output changed.
enum class Fault { None, EndOneBitLate, EndRounded, NoEnd, ByteChanged };

// A run (TRegionRun's calls) with a fault made in it: everywhere, or only past a block it took as its
// last (as in an engine that loses track of the bits it holds once that block has ended). It notes the
// bits of a byte at which it stood past such a block.
class FaultyRun {
 public:
  explicit FaultyRun(TRegionRun& run, Fault fault = Fault::None, int bit = 0, bool lastBlockOnly = false)
      : Inner(run), Made(fault), Bit(bit), LastBlockOnly(lastBlockOnly) {}
  void Start(const std::uint8_t* in, std::uint32_t inSize, unsigned startBit, const std::uint8_t* window,
             std::uint32_t windowSize) {
    LastBlock = false;
    Changed = false;
    Inner.Start(in, inSize, startBit, window, windowSize);
  }
  TRegionRun::Status Inflate(std::uint8_t* out, std::uint32_t room, std::uint32_t& given) {
    const TRegionRun::Status status = Inner.Inflate(out, room, given);
    if (Made == Fault::ByteChanged && given > 0 && !Changed) {
      out[given - 1] ^= 1;
      Changed = true;
    }
    return status;
  }
  void MoreInput(std::uint32_t more) { Inner.MoreInput(more); }
  bool EndWithThisBlock(std::uint32_t more) {
    const bool taken = Inner.EndWithThisBlock(more);
    LastBlock = LastBlock || taken;
    return taken;
  }
  bool AtBlockEnd(std::int64_t& bit) const {
    if (!Inner.AtBlockEnd(bit)) return false;
    if (LastBlock) LastBlockBits.insert(static_cast<int>(bit % 8));
    if (LastBlockOnly && !LastBlock) return true;
    if (Made == Fault::NoEnd) return false;
    if (Made == Fault::EndRounded) bit = (bit + 7) / 8 * 8;
    if (Made == Fault::EndOneBitLate && bit % 8 == Bit) ++bit;
    return true;
  }
  std::uint32_t Taken() const { return Inner.Taken(); }

  mutable std::set<int> LastBlockBits;

 private:
  TRegionRun& Inner;
  Fault Made;
  int Bit;
  bool LastBlockOnly;
  bool LastBlock = false, Changed = false;
};

TEST(RegionEnds, TheSampleEndsBlocksOfEveryKindAtEveryBit) {
  TSample sample;
  ASSERT_TRUE(regionends::MakeSample(sample));
  // zlib's view of the sample, as the tests' own helper finds it in the sample made a zlib stream.
  Bytes stream = {0x78, 0x01};
  stream.insert(stream.end(), sample.Stream.begin(), sample.Stream.end());
  const uLong adler = adler32(1, sample.Data.data(), static_cast<uInt>(sample.Data.size()));
  for (int i = 3; i >= 0; --i) stream.push_back(static_cast<std::uint8_t>(adler >> (8 * i)));
  std::vector<TSample::TEnd> zlibs;
  for (const BlockEnd& end : BlockEnds(stream)) {
    if (end.Out == 0) continue;  // the zlib header's end
    const std::int64_t bit = 8 * static_cast<std::int64_t>(end.Next - 2) - end.Bits;
    zlibs.push_back({bit, static_cast<std::uint32_t>(end.Out), TypeAt(sample.Stream, bit) != 1});
  }
  ASSERT_EQ(zlibs.size(), sample.Ends.size());
  for (std::size_t i = 0; i < zlibs.size(); ++i) {
    EXPECT_EQ(sample.Ends[i].Bit, zlibs[i].Bit) << i;
    EXPECT_EQ(sample.Ends[i].Out, zlibs[i].Out) << i;
    EXPECT_EQ(sample.Ends[i].Found, zlibs[i].Found) << i;
  }
  // Before a dynamic block and before a stored one, at every bit; a fixed block begun at bit 1 to 5 (in
  // the byte that holds the end before it) and ended within kLookAhead bytes, ending at every bit.
  std::set<int> beforeDynamic, beforeStored, fixedEnded;
  for (std::size_t i = 0; i < zlibs.size(); ++i) {
    const std::int64_t bit = zlibs[i].Bit;
    const int type = TypeAt(sample.Stream, bit);
    if (type == 2) beforeDynamic.insert(static_cast<int>(bit % 8));
    if (type == 0) beforeStored.insert(static_cast<int>(bit % 8));
    if (type == 1 && bit % 8 >= 1 && bit % 8 <= 5 && i + 1 < zlibs.size() &&
        zlibs[i + 1].Bit <= 8 * ((bit + 7) / 8 + regionends::kLookAhead))
      fixedEnded.insert(static_cast<int>(zlibs[i + 1].Bit % 8));
  }
  const std::set<int> everyBit = {0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(beforeDynamic, everyBit);
  EXPECT_EQ(beforeStored, everyBit);
  EXPECT_EQ(fixedEnded, everyBit);
}

TEST(RegionEnds, ZlibsRunsEndRegionsAtZlibsBits) {
  TSample sample;
  ASSERT_TRUE(regionends::MakeSample(sample));
  TRegionRun zlib(false);
  EXPECT_TRUE(regionends::EndsAsZlib(sample, zlib));
}

// An end reported one bit late, at whichever bit of a byte, fails the check: every bit is looked at
// before a block the parallel reader finds, and, with this build's engine, past a block it took as the
// last, where another version of the engine might keep its bits otherwise. So do the other faults.
TEST(RegionEnds, TheCheckFindsAnEndOneBitOffAtEveryBitAndOtherFaults) {
  TSample sample;
  ASSERT_TRUE(regionends::MakeSample(sample));
  TRegionRun zlib(false);
  for (int bit = 0; bit < 8; ++bit) {
    FaultyRun faulty(zlib, Fault::EndOneBitLate, bit);
    EXPECT_FALSE(regionends::EndsAsZlib(sample, faulty)) << "zlib, bit " << bit;
  }
  for (const Fault fault : {Fault::EndRounded, Fault::NoEnd, Fault::ByteChanged}) {
    FaultyRun faulty(zlib, fault);
    EXPECT_FALSE(regionends::EndsAsZlib(sample, faulty)) << "zlib, fault " << static_cast<int>(fault);
  }
#ifdef QX4_FAST_INFLATE
  const ForcedVerdict engine(TRegionRun::Verdict::Exact);
  TRegionRun fast(true);
  for (int bit = 0; bit < 8; ++bit)
    for (const bool lastBlockOnly : {false, true}) {
      FaultyRun faulty(fast, Fault::EndOneBitLate, bit, lastBlockOnly);
      EXPECT_FALSE(regionends::EndsAsZlib(sample, faulty))
          << "engine, bit " << bit << (lastBlockOnly ? ", past a block taken as the last" : "");
    }
  // An engine that forgets the bits it holds past a block taken as the last: ends rounded to a byte.
  FaultyRun rounded(fast, Fault::EndRounded, 0, true);
  EXPECT_FALSE(regionends::EndsAsZlib(sample, rounded));
#endif
}

TEST(RegionEnds, FastRunsTakeTheChecksVerdictOnThisBuildsEngine) {
  TSample sample;
  ASSERT_TRUE(regionends::MakeSample(sample));
#ifdef QX4_FAST_INFLATE
  bool exact = false;
  {
    const ForcedVerdict engine(TRegionRun::Verdict::Exact);
    TRegionRun fast(true);
    FaultyRun noted(fast);
    exact = regionends::EndsAsZlib(sample, noted);
    // The check reaches the engine's state past a block taken as the last at every bit of a byte: this
    // ISA-L begins a fixed block whose header is in the input's last byte.
    EXPECT_EQ(noted.LastBlockBits, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  }
  EXPECT_EQ(TRegionRun::FastEndsExact(), exact);
#else
  EXPECT_FALSE(TRegionRun::FastEndsExact());
#endif
  {
    const ForcedVerdict differs(TRegionRun::Verdict::Differs);
    EXPECT_FALSE(TRegionRun::FastEndsExact());
  }
}

}  // namespace
