// The faster inflate engine (where the build has one) gives exactly zlib's results: the same bytes at
// the same reads, the same error at the same read, the same verdict on completeness. And the
// size-guessing run, which moves bytes in pieces, gives exactly what a one-byte loop gives.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "Adler32.h"
#include "FastInflate.h"
#include "RawInflate.h"
#include "extract/extract.h"
#include "test_support.h"

namespace {

using Call = os::seam::Call;

// Every read (of 1 to `cache` bytes) and its result, then whether the data were complete, on one thread.
// `interval` is how often the faster engine leaves an access point for zlib to take over from.
std::vector<std::string> Trace(const std::string& path, bool fast, std::int64_t size, std::uint32_t seed,
                               std::int64_t interval = TInflateOptions::kPointInterval,
                               std::uint32_t cache = 64) {
  return ReadTrace(path,
                   [&](TLargeCachedFile& f) {
                     f.AllowFastInflate = fast;
                     f.AccessPointInterval = interval;
                     f.InflateThreads = 1;
                   },
                   {.Cache = cache, .Seed = seed, .Size = size});
}

class InflateEnginesTest : public FileTest {
 protected:
  // The faster engine with access points far apart (takeovers from the start) and at every block
  // it can (takeovers from a point just behind the doubt) gives what zlib alone gives. The engine
  // stops at a block's start only where a read leaves it room to run out of input: large reads (a
  // large cache) make points; small ones, few.
  void ExpectSameResults(const Bytes& file, const std::string& name, std::uint32_t cache = 64) {
    WriteAll(Path("c.qx4"), file);
    for (std::int64_t size : {std::int64_t{0}, std::int64_t{1} << 40})
      for (std::uint32_t seed : {1u, 2u}) {
        const auto zlib = Trace(Path("c.qx4"), false, size, seed, TInflateOptions::kPointInterval, cache);
        for (std::int64_t interval : {TInflateOptions::kPointInterval, std::int64_t{1}})
          EXPECT_TRUE(SameReads(Trace(Path("c.qx4"), true, size, seed, interval, cache), zlib))
              << name << " size " << size << " seed " << seed << " interval " << interval;
      }
  }
};

// Where the deflate blocks of a zlib stream start: the offset of the byte that holds each one's first
// bit.
std::vector<std::size_t> BlockStarts(const Bytes& stream) {
  std::vector<std::size_t> starts;
  for (const BlockEnd& end : BlockEnds(stream)) starts.push_back(end.Next - (end.Bits != 0));
  return starts;
}

TEST_F(InflateEnginesTest, HeadersThatZlibJudgesStrictly) {
  const Bytes data = Text(5000);
  const Bytes stream = ZlibStream(data);
  struct Case {
    const char* name;
    std::uint8_t cmf, flg;  // replace the stream's first two bytes (FCHECK made right unless said)
    bool fixCheck;
  };
  const Case cases[] = {{"window field 8", 0x88, 0, true},
                        {"window field 15", 0xf8, 0, true},
                        {"method 7", 0x77, 0, true},
                        {"bad check value", 0x78, 0x9d, false},
                        {"preset dictionary flag", 0x78, 0x20, true}};
  for (const Case& c : cases) {
    Bytes s = stream;
    s[0] = c.cmf;
    s[1] = c.flg;
    if (c.fixCheck) s[1] = static_cast<std::uint8_t>(s[1] + (31 - (s[0] * 256 + s[1]) % 31) % 31);
    ExpectSameResults(Container(5000, s), c.name);
  }
  ExpectSameResults(Container(5000, ZlibStreamWithDictionary(data, Text(100))), "a real preset dictionary");
}

TEST_F(InflateEnginesTest, EveryWindowAndLevel) {
  const Bytes data = Text(20000);
  for (int windowBits = 9; windowBits <= 15; ++windowBits)
    for (int level : {0, 1, 6, 9})
      ExpectSameResults(Container(20000, ZlibStreamWith(data, level, windowBits)),
                        "window " + std::to_string(windowBits) + " level " + std::to_string(level));
}

TEST_F(InflateEnginesTest, AFileThatEndsInTheMatchPastSize) {
  // The engine gives the byte after Size from a match whose code ends the file; zlib, looking on with
  // no room for output, finds the file at its end before the stream shows it: cut short.
  ExpectSameResults(Container(121, {0x78, 0x9c, 0x4b, 0xe4, 0xa7, 0x2b, 0x50, 0x19, 0x18, 0x92}),
                    "cut in a match");
}

TEST_F(InflateEnginesTest, DamagedCutAndOverlongStreams) {
  const Bytes data = Text(3000), noise = Noise(2000);
  Bytes mixed = data;
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  const Bytes good = ZlibStream(mixed);
  std::mt19937 random(7);
  for (int round = 0; round < 150; ++round) {
    Bytes s = good;
    const int flips = static_cast<int>(random() % 3);
    for (int i = 0; i < flips; ++i) s[random() % s.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
    if (round % 3 == 0) s.resize(2 + random() % (s.size() - 2));
    if (round % 5 == 0) s.insert(s.end(), {'t', 'r', 'a', 'i', 'l'});
    const std::int64_t header = round % 4 == 0 ? 8 : round % 4 == 1 ? 7000 : 5000;
    ExpectSameResults(Container(header, s), "round " + std::to_string(round));
  }
}

// zlib reads on past the bytes asked for as far as its input lets it, through a block's end into the next
// header, and how far that is depends on where the blocks of compressed data end. A damaged header met
// there fails the read that wants bytes past it, not the one that got every byte it asked for, with
// either engine and wherever zlib took over from.
TEST_F(InflateEnginesTest, DamageJustPastTheBytesAskedForFailsTheNextRead) {
  constexpr std::uint32_t kCache = 1000;
  const Bytes data = Text(kCache);
  // A stored block that is not the last, then a block of the reserved type.
  Bytes stream = {0x78, 0x01, 0x00, kCache & 0xff, kCache >> 8, 0xff & ~kCache, 0xff & ~(kCache >> 8)};
  stream.insert(stream.end(), data.begin(), data.end());
  stream.push_back(0x07);
  stream.insert(stream.end(), 100, 0);
  WriteAll(Path("c.qx4"), Container(5000, stream));
  for (bool fast : {false, true})
    for (std::int64_t interval : {TInflateOptions::kPointInterval, std::int64_t{1}}) {
      TLargeCachedFile f(kCache);
      f.AllowFastInflate = fast;
      f.AccessPointInterval = interval;
      f.OpenRead(Path("c.qx4"), 0);
      Bytes out(kCache);
      EXPECT_EQ(ErrorOf([&] { f.ReadBuffer(out.data(), kCache); }), "(no error)") << fast << interval;
      EXPECT_EQ(out, data);
      EXPECT_EQ(ErrorOf([&] { f.ReadBuffer(out.data(), 1); }),
                "Inflate error in TLargeCachedFile.ReadBufferZip")
          << fast << interval;
    }
  // And where the header's count ends right there, the check of the rest finds the damage.
  WriteAll(Path("c.qx4"), Container(kCache, stream));
  for (bool fast : {false, true}) {
    TLargeCachedFile f(kCache);
    f.AllowFastInflate = fast;
    f.OpenRead(Path("c.qx4"), 0);
    Bytes out(kCache);
    f.ReadBuffer(out.data(), kCache);
    EXPECT_EQ(ErrorOf([&] { f.VerifyComplete(); }), "Inflate error in TLargeCachedFile.ReadBufferZip")
        << fast;
  }
}

TEST_F(InflateEnginesTest, CutsAndDamageAroundBlockStarts) {
  // Small blocks (a small memLevel), so that a small stream has many starts, hence many access points;
  // reads of up to 64 KiB, in which the faster engine stops at them.
  Bytes data;
  for (std::uint32_t i = 0; data.size() < 300000; ++i) {
    const Bytes piece = i % 3 == 2 ? Noise(9000, i) : Text(20000 + i * 999);
    data.insert(data.end(), piece.begin(), piece.end());
  }
  const auto size = static_cast<std::int64_t>(data.size());
  const Bytes good = ZlibStreamWith(data, 6, 15, {}, 1);
  const std::vector<std::size_t> starts = BlockStarts(good);
  ASSERT_GT(starts.size(), 40u);
  for (std::size_t i = starts.size() / 3; i < starts.size(); i += starts.size() / 8) {
    for (int d = -2; d <= 2; ++d) {
      const std::size_t at = starts[i] + d;
      const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at));
      ExpectSameResults(Container(size, cut), "cut at " + std::to_string(at), 65536);
      for (std::uint8_t flip : {0x01, 0x80}) {
        Bytes damaged = good;
        damaged[at] ^= flip;
        ExpectSameResults(Container(size, damaged),
                          "flip " + std::to_string(flip) + " at " + std::to_string(at), 65536);
      }
    }
  }
  // Good streams, and one whose end only zlib can judge (the faster engine gives the byte past a Size
  // one short and has used up the file): zlib takes over from a point and checks the Adler-32 it
  // combines from the point's and its own. A wrong trailer fails the same way as zlib's own check.
  Bytes badCheck = good;
  badCheck.back() ^= 0x01;
  for (std::uint32_t cache : {64u, 65536u}) {
    ExpectSameResults(Container(size, good), "good", cache);
    ExpectSameResults(Container(size - 1, good), "size one short", cache);
    ExpectSameResults(Container(size, badCheck), "wrong Adler-32", cache);
    ExpectSameResults(Container(size - 1, badCheck), "size one short, wrong Adler-32", cache);
  }
}

TEST_F(InflateEnginesTest, FixedCodesWhoseHeadersAreAFewBits) {
  // Blocks of fixed codes have 3-bit headers, at which the faster engine seldom stops: points are
  // few, and takeovers from them or from the start give zlib's results all the same.
  Bytes data = Text(120000);
  const Bytes noise = Noise(30000);
  data.insert(data.begin() + 50000, noise.begin(), noise.end());
  const Bytes good = ZlibStreamWith(data, 6, 15, {}, 1, Z_FIXED);
  const auto size = static_cast<std::int64_t>(data.size());
  for (std::size_t at : {good.size() / 2, good.size() - 7, good.size() - 2}) {
    ExpectSameResults(Container(size, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at))),
                      "fixed codes cut at " + std::to_string(at), 65536);
    Bytes damaged = good;
    damaged[at] ^= 0x10;
    ExpectSameResults(Container(size, damaged), "fixed codes changed at " + std::to_string(at), 65536);
  }
  ExpectSameResults(Container(size, good), "fixed codes", 65536);
}

TEST_F(InflateEnginesTest, AStreamFinishedByZlibFromAPointHasItsAdlerChecked) {
  // The faster engine has used up the file to give the byte past a Size one short: zlib takes over
  // from a point. The owner then raises Size and reads the last byte: zlib reaches the trailer and
  // checks it against the Adler-32 combined from the point's and its own.
  Bytes data = Text(200000);
  const Bytes noise = Noise(50000);
  data.insert(data.begin() + 70000, noise.begin(), noise.end());
  const auto size = static_cast<std::int64_t>(data.size());
  const Bytes good = ZlibStreamWith(data, 6, 15, {}, 1);
  Bytes badCheck = good;
  badCheck.back() ^= 0x01;
  auto run = [&](bool fast) {
    TLargeCachedFile f(65536);
    f.AllowFastInflate = fast;
    f.AccessPointInterval = 1;
    f.OpenRead(Path("c.qx4"), 0);
    f.Size = size - 1;
    Bytes out(static_cast<std::size_t>(size));
    std::string outcome = ErrorOf([&] {
      while (f.Position < f.Size) {
        const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(65536, f.Size - f.Position));
        f.ReadBuffer(out.data() + f.Position, n);
      }
    });
    f.Size = size;
    outcome += " / " + ErrorOf([&] { f.ReadBuffer(out.data() + f.Position, 1); });
    outcome += " / " + ErrorOf([&] { f.VerifyComplete(); });
    return std::make_pair(outcome, out);
  };
  WriteAll(Path("c.qx4"), Container(size, good));
  EXPECT_EQ(run(true), run(false));
  EXPECT_EQ(run(true).second, data);
  EXPECT_EQ(run(true).first, "(no error) / (no error) / (no error)");
  WriteAll(Path("c.qx4"), Container(size, badCheck));
  EXPECT_EQ(run(true), run(false));
  EXPECT_NE(run(true).first, "(no error) / (no error) / (no error)");
}

TEST_F(InflateEnginesTest, TheBuildsAdler32IsZlibs) {
  const Bytes data = Noise(300000, 5);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5551}, std::size_t{5552},
                           std::size_t{65536}, data.size()})
    for (std::uint32_t start : {1u, 0xfff0fff0u, 0x12345678u % 65521u})
      EXPECT_EQ(FastInflate::Adler32(start, data.data(), size),
                adler32(start, data.data(), static_cast<uInt>(size)))
          << size << " from " << start;
}

TEST_F(InflateEnginesTest, EveryAdler32CodeThatRunsHereIsZlibs) {
  // Sizes around the vectors' widths, the plain loop's run and the vector codes' runs; data at every
  // alignment; all-ones bytes for the largest sums the lanes must hold; starts at the largest halves.
  const Bytes ones(std::size_t{1} << 20, 0xff);
  const Bytes noise = Noise(ones.size() + 3, 9);
  const std::size_t sizes[] = {0,    1,      31,     32,     33,           63,         64,
                               65,   255,    256,    257,    1000,         5551,       5552,
                               5553, 262143, 262144, 262145, 262144 + 320, ones.size()};
  for (const adler::Code code : {adler::Code::Plain, adler::Code::Avx2, adler::Code::Avx512Vnni}) {
    if (!adler::Runs(code)) continue;
    for (const std::size_t size : sizes)
      for (std::size_t offset = 0; offset < 4; ++offset)
        for (const std::uint32_t start : {1u, 0u, 0xfff0fff0u, 0x12345678u % 65521u})
          for (const Bytes* data : {&ones, &noise}) {
            if (offset + size > data->size()) continue;
            const std::uint8_t* at = data->data() + offset;
            ASSERT_EQ(adler::UpdateWith(code, start, at, size), adler32(start, at, static_cast<uInt>(size)))
                << "code " << static_cast<int>(code) << ", " << size << " bytes at " << offset << " from "
                << start << (data == &ones ? ", all ones" : ", noise");
          }
  }
}

// Where a region may begin, as each engine judges it: stopped at the end of a block, holding the bits of
// the input that begin the next one. The input ends at each block end of a stream in turn; where the
// block ends inside a byte, the next block's first bits are in it, and the engine holds them.
TEST_F(InflateEnginesTest, AtABlockEndTheEngineHoldsTheBitsOfTheNextBlock) {
  const Bytes data = Text(400000);
  const Bytes stream = ZlibStreamWith(data, 6, 15, {}, 1);
  const std::vector<BlockEnd> ends = BlockEnds(stream);
  std::set<int> bits;
  for (const BlockEnd& end : ends) bits.insert(end.Bits);
  ASSERT_TRUE(bits.count(0) && bits.count(1) && bits.count(2)) << ends.size();
  TAccessPoint start;
  start.Bit = 16;  // behind the zlib header
  start.Reserve();
  Bytes out(data.size());
  for (const BlockEnd& end : ends) {
    if (end.Out == 0) continue;  // the zlib header's end, before any block
    z_stream z{};
    ASSERT_EQ(inflateInit(&z), Z_OK);
    z.next_in = const_cast<Bytef*>(stream.data() + 2);
    z.avail_in = static_cast<uInt>(end.Next - 2);
    TRawInflate raw(z, start);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    while (z.avail_in > 0 && raw.Inflate(z, Z_BLOCK) == Z_OK) {
    }
    EXPECT_EQ(z.total_out, end.Out);
    std::uint32_t held = 99;
    EXPECT_TRUE(raw.AtBlockEnd(held) && held == static_cast<std::uint32_t>(end.Bits))
        << "zlib, block end at " << end.Next << " bits " << end.Bits << " held " << held;
    inflateEnd(&z);
#ifdef QX4_FAST_INFLATE
    const std::unique_ptr<FastInflate> fast = FastInflate::Create();
    fast->StartAt(nullptr, 0, 1, 0);
    const std::uint8_t* in = stream.data() + 2;
    std::uint32_t inAvail = static_cast<std::uint32_t>(end.Next - 2);
    std::uint8_t* to = out.data();
    std::uint32_t toAvail = static_cast<std::uint32_t>(out.size());
    EXPECT_EQ(fast->Inflate(in, inAvail, to, toAvail), FastInflate::Status::Going);
    EXPECT_EQ(static_cast<std::size_t>(to - out.data()), end.Out);
    held = 99;
    EXPECT_TRUE(fast->AtBlockEnd(static_cast<std::int64_t>(end.Out), held) &&
                held == static_cast<std::uint32_t>(end.Bits))
        << "ISA-L, block end at " << end.Next << " bits " << end.Bits << " held " << held;
#endif
  }
}

// A zlib stream of many small blocks of every kind (a small memLevel): pieces of `data`, each deflated
// with a level and strategy of its own (dynamic codes, fixed codes, stored, Huffman codes alone, runs)
// and ended with Z_BLOCK (the next block at any bit), Z_PARTIAL_FLUSH (after an empty fixed block),
// Z_SYNC_FLUSH (at a byte) or nothing.
Bytes ManyKindsOfBlocks(const Bytes& data) {
  struct Way {
    int level, strategy, flush;
  };
  const Way ways[] = {{6, Z_DEFAULT_STRATEGY, Z_BLOCK}, {6, Z_FIXED, Z_BLOCK},
                      {0, Z_DEFAULT_STRATEGY, Z_BLOCK}, {1, Z_HUFFMAN_ONLY, Z_PARTIAL_FLUSH},
                      {9, Z_RLE, Z_NO_FLUSH},           {6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH},
                      {6, Z_FIXED, Z_PARTIAL_FLUSH}};
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15, 1, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(2 * deflateBound(&z, data.size()) + 4096);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    const Way& way = ways[i % std::size(ways)];
    EXPECT_EQ(deflateParams(&z, way.level, way.strategy), Z_OK);
    const std::size_t n = std::min(data.size() - at, 200 + i * 389 % 1800);
    z.next_in = const_cast<Bytef*>(data.data() + at);
    z.avail_in = static_cast<uInt>(n);
    at += n;
    EXPECT_EQ(deflate(&z, at < data.size() ? way.flush : Z_FINISH), at < data.size() ? Z_OK : Z_STREAM_END);
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The type of the block that begins at bit `bit` of `raw` (0 stored, 1 fixed, 2 dynamic).
int BlockTypeAt(const Bytes& raw, std::int64_t bit) {
  const auto at = [&](std::int64_t b) { return (raw[static_cast<std::size_t>(b / 8)] >> (b % 8)) & 1; };
  return at(bit + 1) | at(bit + 2) << 1;
}

// What a region's run gave and where it stood once its input had ended.
struct RunEnd {
  std::string Steps;  // the status of each Inflate ("RISF"), '+' where it took a block as its last
  Bytes Out;
  std::uint32_t Taken = 0;
  bool AtEnd = false;
  std::int64_t Bit = -1;  // where it stood, from the raw data's first bit
  bool operator==(const RunEnd&) const = default;
};

// Runs `run` over the raw deflate data `raw` from bit `from` (`window` the output before it), with the
// input ending at the byte that holds bit `to`, in the parallel reader's steps: the input up to a byte
// short of that, then the rest; where the run then stands within a block, that block is taken as its
// last, with 16 bytes more.
RunEnd RunToEnd(TRegionRun& run, const Bytes& raw, std::int64_t from, std::int64_t to, const Bytes& window,
                std::uint32_t room) {
  const std::int64_t first = from / 8, inputEnd = (to + 7) / 8;
  const std::uint32_t later = inputEnd - first > 1 ? 1 : 0;
  run.Start(raw.data() + first, static_cast<std::uint32_t>(inputEnd - first) - later,
            static_cast<unsigned>(from % 8), window.data(), static_cast<std::uint32_t>(window.size()));
  RunEnd r;
  r.Out.resize(room);
  std::uint32_t total = 0;
  bool whole = later == 0, last = false;
  for (;;) {
    std::uint32_t given = 0;
    const TRegionRun::Status status = run.Inflate(r.Out.data() + total, room - total, given);
    total += given;
    r.Steps += "RISF"[static_cast<int>(status)];
    if (status == TRegionRun::Status::RoomFilled && total < room) continue;
    if (status != TRegionRun::Status::InputEnded) break;
    if (!whole) {
      run.MoreInput(later);
      whole = true;
      continue;
    }
    std::int64_t bit = 0;
    const auto more = static_cast<std::uint32_t>(std::min<std::int64_t>(16, std::ssize(raw) - inputEnd));
    if (!last && !run.AtBlockEnd(bit) && run.EndWithThisBlock(more)) {
      last = true;
      r.Steps += '+';
      continue;
    }
    break;
  }
  r.Out.resize(total);
  r.Taken = run.Taken();
  r.AtEnd = run.AtBlockEnd(r.Bit);
  if (r.AtEnd) r.Bit += 8 * first;
  return r;
}

// A stream of many small blocks of every kind, ending at every bit, and zlib's view of its ends.
struct ManyEnds {
  ManyEnds() {
    const Bytes stream = ManyKindsOfBlocks(Data);
    Raw.assign(stream.begin() + 2, stream.end());  // the deflate data behind the zlib header
    for (const BlockEnd& end : BlockEnds(stream))
      if (end.Out > 0) Ends.push_back({8 * static_cast<std::int64_t>(end.Next - 2) - end.Bits, end.Out});
  }
  // The window before end `i` (the stream's start before the first), and the ends' output.
  Bytes WindowBefore(std::size_t i) const {
    const std::size_t out = i == 0 ? 0 : Ends[i - 1].Out;
    return Bytes(Data.begin() + static_cast<std::ptrdiff_t>(out - std::min<std::size_t>(out, 32768)),
                 Data.begin() + static_cast<std::ptrdiff_t>(out));
  }
  struct End {
    std::int64_t Bit;
    std::size_t Out;
  };
  const Bytes Data = Words(60000, 3);
  Bytes Raw;
  std::vector<End> Ends;
};

// Each region that ends at a block's end is where the parallel reader takes the end, to the bit, from the
// run: every engine must stand at zlib's. Regions begin at the stream's first block and at the end before
// (with its window); the input ends in the byte that holds the end. Where a fixed block follows (which
// the reader never seeks, so no region ends there), the faster engine may have begun it and taken it as
// its last: wherever it then stands must be a block end of zlib's.
TEST_F(InflateEnginesTest, EveryRunEndsARegionAtZlibsBitAtEveryBlockEnd) {
  const ManyEnds s;
  std::set<int> bits[3];
  for (const auto& end : s.Ends) bits[BlockTypeAt(s.Raw, end.Bit)].insert(static_cast<int>(end.Bit % 8));
  const std::set<int> everyBit = {0, 1, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(bits[2], everyBit) << "before dynamic blocks";
  ASSERT_EQ(bits[1], everyBit) << "before fixed blocks";
  ASSERT_GE(bits[0].size(), 3u) << "before stored blocks";
  const auto room = static_cast<std::uint32_t>(s.Data.size() + 1);
  struct Engine {
    const char* Name;
    bool Fast;
    TRegionRun::Verdict Verdict;
  };
  for (const Engine& e : {Engine{"zlib", false, TRegionRun::Verdict::Checked},
                          Engine{"fast, as checked", true, TRegionRun::Verdict::Checked},
                          Engine{"this build's engine", true, TRegionRun::Verdict::Exact}}) {
    const ForcedVerdict verdict(e.Verdict);
    TRegionRun run(e.Fast);
    for (std::size_t i = 0; i < s.Ends.size(); ++i) {
      const bool fixedNext = BlockTypeAt(s.Raw, s.Ends[i].Bit) == 1;
      for (const bool fromStart : {true, false}) {
        const std::size_t from = fromStart || i == 0 ? 0 : i;  // the end before, as 1 + its index
        const std::int64_t fromBit = from == 0 ? 0 : s.Ends[from - 1].Bit;
        const std::size_t fromOut = from == 0 ? 0 : s.Ends[from - 1].Out;
        const RunEnd r = RunToEnd(run, s.Raw, fromBit, s.Ends[i].Bit, s.WindowBefore(from), room);
        const std::string where = std::string(e.Name) + ", end " + std::to_string(i) + " at " +
                                  std::to_string(s.Ends[i].Bit) + (fromStart ? " from the start" : "");
        EXPECT_TRUE(
            std::equal(r.Out.begin(), r.Out.end(), s.Data.begin() + static_cast<std::ptrdiff_t>(fromOut)))
            << where;
        if (!e.Fast || !fixedNext) {
          EXPECT_TRUE(r.AtEnd && r.Bit == s.Ends[i].Bit) << where << ": " << r.Steps << " bit " << r.Bit;
          EXPECT_EQ(fromOut + r.Out.size(), s.Ends[i].Out) << where;
        } else if (r.AtEnd) {
          const bool zlibs = std::any_of(s.Ends.begin(), s.Ends.end(), [&](const ManyEnds::End& z) {
            return z.Bit == r.Bit && z.Out == fromOut + r.Out.size();
          });
          EXPECT_TRUE(zlibs) << where << ": " << r.Steps << " bit " << r.Bit;
        }
      }
    }
  }
}

// Where the verdict on the engine's ends is that they differ, fast runs are zlib's: every call gives what
// zlib's run gives. (This build's engine, where it has one, does not: it begins the fixed blocks.)
TEST_F(InflateEnginesTest, WhereTheEnginesEndsDifferFastRunsAreZlibs) {
  const ManyEnds s;
  const auto room = static_cast<std::uint32_t>(s.Data.size() + 1);
  TRegionRun zlib(false);
  std::unique_ptr<TRegionRun> differs, exact;
  {
    const ForcedVerdict verdict(TRegionRun::Verdict::Differs);
    differs = std::make_unique<TRegionRun>(true);
  }
  {
    const ForcedVerdict verdict(TRegionRun::Verdict::Exact);
    exact = std::make_unique<TRegionRun>(true);
  }
  std::size_t unlikeZlib = 0;
  for (std::size_t i = 0; i < s.Ends.size(); ++i) {
    const std::int64_t from = i == 0 ? 0 : s.Ends[i - 1].Bit;
    const Bytes window = s.WindowBefore(i);
    const RunEnd expected = RunToEnd(zlib, s.Raw, from, s.Ends[i].Bit, window, room);
    EXPECT_EQ(RunToEnd(*differs, s.Raw, from, s.Ends[i].Bit, window, room), expected) << "end " << i;
    if (RunToEnd(*exact, s.Raw, from, s.Ends[i].Bit, window, room) != expected) ++unlikeZlib;
  }
#ifdef QX4_FAST_INFLATE
  EXPECT_GT(unlikeZlib, 0u);
#else
  EXPECT_EQ(unlikeZlib, 0u);
#endif
}

#ifdef QX4_FAST_INFLATE  // the zlib builds have no points
// What a read of the whole container to its end costs in reads of the file, and how it ends.
struct ReadAllResult {
  Bytes bytes;
  std::string error;
  std::uint32_t reads = 0;
};

ReadAllResult ReadToTheEnd(const std::string& path, bool fast, std::int64_t interval) {
  TLargeCachedFile f(65536);
  f.AllowFastInflate = fast;
  f.AccessPointInterval = interval;
  f.InflateThreads =
      1;  // the reads of the engines on one thread, which other threads' reading ahead would add to
  f.OpenRead(path, 0);
  ReadAllResult r;
  os::seam::StartCounting();
  r.error = ErrorOf([&] {
    Bytes piece(65536);
    while (f.Position < f.Size) {
      const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(65536, f.Size - f.Position));
      f.ReadBuffer(piece.data(), n);
      r.bytes.insert(r.bytes.end(), piece.begin(), piece.begin() + n);
    }
    f.VerifyComplete();
  });
  r.reads = os::seam::Calls(Call::Read);
  os::seam::Reset();
  return r;
}

TEST_F(InflateEnginesTest, ATakeoverReadsAgainOnlyFromTheLastAccessPoint) {
  // 4 MiB of mixed data, whose container is cut short by 100 bytes, or damaged near its end: zlib
  // alone reads the compressed data once; the faster engine with points reads once and a little more,
  // and without them twice.
  Bytes data;
  for (std::uint32_t i = 0; data.size() < (std::size_t{4} << 20); ++i) {
    const Bytes piece = i % 2 ? Noise(100000, i) : Text(150000);
    data.insert(data.end(), piece.begin(), piece.end());
  }
  const Bytes good = ZlibStream(data);
  Bytes cut(good.begin(), good.end() - 100), damaged = good;
  damaged[damaged.size() * 9 / 10] ^= 0x80;
  for (const Bytes* stream : {&cut, &damaged}) {
    WriteAll(Path("c.qx4"), Container(static_cast<std::int64_t>(data.size()), *stream));
    const ReadAllResult zlib = ReadToTheEnd(Path("c.qx4"), false, TInflateOptions::kPointInterval);
    const ReadAllResult near = ReadToTheEnd(Path("c.qx4"), true, std::int64_t{256} << 10);
    const ReadAllResult fromStart = ReadToTheEnd(Path("c.qx4"), true, std::int64_t{1} << 40);
    ASSERT_NE(zlib.error, "(no error)");
    EXPECT_EQ(near.error, zlib.error);
    EXPECT_EQ(near.bytes, zlib.bytes);
    EXPECT_EQ(fromStart.bytes, zlib.bytes);
    EXPECT_LE(near.reads, zlib.reads + zlib.reads / 4) << "zlib alone read " << zlib.reads << " times";
    EXPECT_GE(fromStart.reads, 2 * zlib.reads - 2) << "zlib alone read " << zlib.reads << " times";
  }
}

TEST_F(InflateEnginesTest, ASoundStreamEndsWithoutATakeoverWhereverItsTrailerFalls) {
  // The faster engine reads the check value itself, from the input or from what ISA-L has already
  // taken into its bit buffer. A sound stream must end there, with the reads of the file of zlib alone,
  // not through a takeover that reads it all again. The streams end at every byte around the end of a
  // 64 KiB read of the file (one stored block), and at a spread of places in compressed data.
  struct Case {
    Bytes data, stream;
  };
  std::vector<Case> cases;
  for (std::size_t n = 65505; n <= 65530; ++n) {
    Bytes data = Noise(n, static_cast<std::uint32_t>(n));
    Bytes stream = StoredStream(data);
    cases.push_back({std::move(data), std::move(stream)});
  }
  for (std::uint32_t i = 0; i < 24; ++i) {
    Bytes data = Text(60000 + 4999 * i);
    const Bytes noise = Noise(20000 + 997 * i, i);
    data.insert(data.begin() + static_cast<std::ptrdiff_t>(data.size() / 2), noise.begin(), noise.end());
    Bytes stream = ZlibStream(data, i % 3 == 0 ? 1 : i % 3 == 1 ? 6 : 9);
    cases.push_back({std::move(data), std::move(stream)});
  }
  for (const Case& c : cases) {
    WriteAll(Path("c.qx4"), Container(static_cast<std::int64_t>(c.data.size()), c.stream));
    const ReadAllResult zlib = ReadToTheEnd(Path("c.qx4"), false, TInflateOptions::kPointInterval);
    const ReadAllResult fast = ReadToTheEnd(Path("c.qx4"), true, std::int64_t{1} << 40);
    ASSERT_EQ(zlib.error, "(no error)");
    EXPECT_EQ(fast.error, "(no error)") << c.stream.size();
    EXPECT_TRUE(fast.bytes == c.data) << c.stream.size();
    EXPECT_EQ(fast.reads, zlib.reads) << "a stream of " << c.stream.size() << " bytes";
  }
}
#endif

// The size-guessing run at its simplest: one byte at a time.
std::int64_t OneByteLoop(TLargeCachedFile& input, TLargeCachedFile& output, std::int64_t limit) {
  input.Size = limit;
  std::int64_t copied = 0;
  std::uint8_t byte = 0;
  while (input.Position < input.Size) {
    try {
      input.ReadBuffer(&byte, 1);
    } catch (const EndOfDataError&) {
      break;
    }
    output.WriteBuffer(&byte, 1);
    ++copied;
  }
  return copied;
}

struct GuessResult {
  std::string outcome;  // the bytes copied, or the error that escaped
  Bytes written;        // what reached the output file
  std::string complete;
  bool operator==(const GuessResult&) const = default;
};

TEST_F(InflateEnginesTest, TheSizeGuessingRunGivesWhatAOneByteLoopGives) {
  const Bytes data = Text(5000);
  const Bytes good = ZlibStream(data);
  std::mt19937 random(11);
  for (int round = 0; round < 60; ++round) {
    Bytes s = good;
    if (round % 4 == 1) s[random() % s.size()] ^= 0x10;
    if (round % 4 == 2) s.resize(random() % s.size());
    if (round % 4 == 3) s.insert(s.end(), 20, 'x');
    WriteAll(Path("c.qx4"), Container(8, s));
    const std::int64_t limit = round % 5 == 0 ? 3001 : std::int64_t{1} << 40;
    const std::uint32_t failingWrite = round % 6 == 0 ? 1 + random() % 40 : 0;
    auto run = [&](bool pieces) {
      TLargeCachedFile input(64), output(48);  // caches of different sizes: pieces never line up
      input.OpenRead(Path("c.qx4"), 0);
      output.CreateNew(Path("out"));
      if (failingWrite > 0) os::seam::FailNth(Call::Write, failingWrite, ENOSPC);
      GuessResult r;
      r.outcome = ErrorOf([&] {
        const std::int64_t n =
            pieces ? extract::CopyGuessing(input, output, limit) : OneByteLoop(input, output, limit);
        throw Error("copied " + std::to_string(n));
      });
      os::seam::Reset();
      output.Abandon();
      r.written = ReadAll(Path("out"));
      r.complete = ErrorOf([&] { input.VerifyComplete(); });
      return r;
    };
    EXPECT_EQ(run(true), run(false)) << "round " << round;
  }
}

#ifndef _WIN32  // huge pages are Linux's
TEST_F(InflateEnginesTest, LargeBlocksAreAlignedForHugePages) {
  for (std::size_t size : {std::size_t{2} << 20, std::size_t{7340032}}) {
    const Block block = NewBlock(size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.get()) % (std::size_t{2} << 20), 0u) << size;
  }
}
#endif

}  // namespace
