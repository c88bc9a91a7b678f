// The compressed reader on several threads: the regions of a stream that stand alone are inflated on
// other threads, and every result is still that of zlib alone on one thread: the bytes, where the data
// end, every error at the same read, the verdict on completeness.
#include "ParallelZipReader.h"

#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>

#include "BlockFinder.h"
#include "ParallelZipWriter.h"
#include "libLargeCachedFile.h"
#include "test_support.h"

namespace {

using Call = os::seam::Call;
constexpr const char* kInflateErrorMessage = "Inflate error in TLargeCachedFile.ReadBufferZip";
constexpr std::uint32_t kPiece = 32768;      // the packer's smallest pieces
constexpr std::uint32_t kPartSize = 100000;  // regions of about this much output: several in a small file
// For the reads that compare results: regions of about 80 KB of output (they take at most 100 KB of
// compressed data, more than the 64 KiB between the pieces that stand alone in incompressible data).
constexpr std::uint32_t kTestPartSize = 80000;

// A container as qx4pack makes it, with a piece that stands alone every `interval` bytes.
Bytes Packed(const std::string& path, const Bytes& data, std::int64_t interval, int level = 6) {
  TParallelZipWriter w(2, kPiece, interval);
  w.CreateNewZip(path, level);
  w.WriteBuffer(data.data(), static_cast<std::uint32_t>(data.size()));
  w.Close();
  return ReadAll(path);
}

// Some data that compress well, some that do not, and some in between.
Bytes Mixed(std::size_t n) {
  Bytes data;
  for (std::uint32_t i = 0; data.size() < n; ++i) {
    const Bytes part = i % 3 == 0 ? Noise(40000, i) : Text(70000 + 1000 * i);
    data.insert(data.end(), part.begin(), part.end());
  }
  data.resize(n);
  return data;
}

// Deflates `parts` in turn, each ended with its flush, into one stream (raw where `windowBits` < 0).
Bytes DeflateParts(const std::vector<std::pair<Bytes, int>>& parts, int level, int windowBits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(1 << 20);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  for (const auto& [part, flush] : parts) {
    z.next_in = const_cast<Bytef*>(part.data());
    z.avail_in = static_cast<uInt>(part.size());
    EXPECT_GE(deflate(&z, flush), Z_OK);
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The reader every result is compared with: zlib alone, on one thread.
void ZlibAlone(TLargeCachedFile& f) {
  f.AllowFastInflate = false;
  f.InflateThreads = 1;
}

class ParallelZipReaderTest : public FileTest {
 protected:
  // Reads the whole container c.qx4 in reads of 1 MiB on `threads` threads, with regions of about
  // kPartSize bytes: every read gives the next bytes of `data`. Returns how much other threads inflated.
  std::int64_t ReadsGive(const Bytes& data, std::uint32_t threads, bool fast = true) {
    std::int64_t elsewhere = -1;
    const auto trace = ReadTrace(Path("c.qx4"),
                                 [&](TLargeCachedFile& f) {
                                   f.InflateThreads = threads;
                                   f.InflatePartSize = kPartSize;
                                   f.AllowFastInflate = fast;
                                 },
                                 {.Cache = 1 << 20, .After = [&](const TLargeCachedFile& f) {
                                    elsewhere = f.InflatedOnOtherThreads();
                                  }});
    EXPECT_TRUE(SameReads(trace, WholeCacheTrace(data, 1 << 20))) << threads << " threads, fast " << fast;
    return elsewhere;
  }

  // The fewest and the most bytes that other threads inflated in one of several readings.
  struct Elsewhere {
    std::int64_t Least = std::numeric_limits<std::int64_t>::max(), Most = 0;
  };

  // Every read and error, and the verdict, on several threads as with zlib alone on one, whatever the
  // header says (its own count, or a size-guessing run's), on each engine: what other threads inflated
  // in those readings. `seeds` make the orders of read sizes.
  Elsewhere ExpectZlibsResults(const Bytes& file, const std::string& name, std::uint32_t cache = 4096,
                               std::uint32_t partSize = kTestPartSize,
                               const std::vector<std::uint32_t>& seeds = {1, 2}) {
    Elsewhere elsewhere;
    WriteAll(Path("t.qx4"), file);
    for (std::int64_t size : {std::int64_t{0}, std::int64_t{1} << 40})
      for (std::uint32_t seed : seeds) {
        const auto zlib = ReadTrace(Path("t.qx4"), ZlibAlone, {.Cache = cache, .Seed = seed, .Size = size});
        // zlib alone, and the faster engine with its access points far apart and at every block.
        for (const std::int64_t interval :
             {std::int64_t{0}, TInflateOptions::kPointInterval, std::int64_t{1}})
          for (std::uint32_t threads : {2u, 3u})
            EXPECT_TRUE(SameReads(ReadTrace(Path("t.qx4"),
                                            [&](TLargeCachedFile& f) {
                                              f.AllowFastInflate = interval != 0;
                                              f.AccessPointInterval = std::max<std::int64_t>(interval, 1);
                                              f.InflateThreads = threads;
                                              f.InflatePartSize = partSize;
                                            },
                                            {.Cache = cache,
                                             .Seed = seed,
                                             .Size = size,
                                             .After =
                                                 [&](const TLargeCachedFile& f) {
                                                   elsewhere.Least =
                                                       std::min(elsewhere.Least, f.InflatedOnOtherThreads());
                                                   elsewhere.Most =
                                                       std::max(elsewhere.Most, f.InflatedOnOtherThreads());
                                                 }}),
                                  zlib))
                << name << " size " << size << " seed " << seed << " interval " << interval << " threads "
                << threads;
      }
    return elsewhere;
  }
};

TEST_F(ParallelZipReaderTest, RegionsThatStandAloneAreInflatedOnOtherThreads) {
  // Text: the pieces primed with a dictionary refer into it at once, so no trial passes there, and
  // every region starts where a piece stands alone.
  const Bytes data = Text(3 << 20);
  Packed(Path("c.qx4"), data, 4 * kPiece);
  for (bool fast : {false, true})
    for (std::uint32_t threads : {2u, 4u})
      // All but the first region: it is inflated once the one after it is found.
      EXPECT_GT(ReadsGive(data, threads, fast), static_cast<std::int64_t>(data.size()) * 9 / 10)
          << fast << threads;
  EXPECT_EQ(ReadsGive(data, 1), 0);
}

TEST_F(ParallelZipReaderTest, StreamsWithoutStandaloneRegionsAreReadInOrder) {
  // zlib's own stream has no place to cut; pieces of text joined by sync flushes refer back across them.
  const Bytes data = Text(1 << 20);
  for (const Bytes& stream : {ZlibStream(data), ZlibStreamFlushed(data, 6, 50000, Z_SYNC_FLUSH)}) {
    WriteAll(Path("c.qx4"), Container(static_cast<std::int64_t>(data.size()), stream));
    EXPECT_EQ(ReadsGive(data, 2), 0);
  }
  // Full flushes make every piece stand alone.
  WriteAll(Path("c.qx4"), Container(static_cast<std::int64_t>(data.size()),
                                    ZlibStreamFlushed(data, 6, 50000, Z_FULL_FLUSH)));
  EXPECT_GT(ReadsGive(data, 2), static_cast<std::int64_t>(data.size()) / 2);
}

TEST_F(ParallelZipReaderTest, EveryResultIsZlibsForSoundStreamsOfEveryKind) {
  const Bytes data = Mixed(300000);
  const auto n = static_cast<std::int64_t>(data.size());
  // Most of these are read on other threads (the ones read in order only show that the rest still holds).
  EXPECT_GT(ExpectZlibsResults(Packed(Path("p.qx4"), data, 2 * kPiece), "packed").Least, n / 2);
  EXPECT_GT(
      ExpectZlibsResults(Container(n, ZlibStreamFlushed(data, 6, 30000, Z_FULL_FLUSH)), "full flushes").Least,
      n / 2);
  ExpectZlibsResults(Container(n, ZlibStreamFlushed(data, 1, 30000, Z_SYNC_FLUSH)), "sync flushes");
  ExpectZlibsResults(Container(n, ZlibStreamFlushed(data, 0, 30000, Z_FULL_FLUSH)), "stored, full flushes");
  // Header counts smaller and larger than the data, and bytes after the stream.
  Bytes trailing = ZlibStreamFlushed(data, 6, 30000, Z_FULL_FLUSH);
  trailing.insert(trailing.end(), {0, 0, 0xff, 0xff, 't', 'r', 'a', 'i', 'l'});
  ExpectZlibsResults(Container(n, trailing), "bytes after the stream");
  ExpectZlibsResults(Container(n / 2 + 7, ZlibStreamFlushed(data, 6, 30000, Z_FULL_FLUSH)), "smaller header");
  ExpectZlibsResults(Container(n + 7, ZlibStreamFlushed(data, 6, 30000, Z_FULL_FLUSH)), "larger header");
}

TEST_F(ParallelZipReaderTest, FalsePlacesToCut) {
  // 00 00 ff ff in stored data, where nothing can be cut: the trials and regions that start there fail,
  // and what comes after a true one is still used.
  Bytes data = Noise(200000);
  for (std::size_t at = 1000; at + 4 < data.size(); at += 7919) {
    data[at] = data[at + 1] = 0;
    data[at + 2] = data[at + 3] = 0xff;
  }
  const auto n = static_cast<std::int64_t>(data.size());
  EXPECT_GT(ExpectZlibsResults(Container(n, ZlibStreamFlushed(data, 0, 25000, Z_FULL_FLUSH)), "stored").Least,
            0);
  ExpectZlibsResults(Container(n, ZlibStreamFlushed(data, 1, 25000, Z_SYNC_FLUSH)), "level 1, sync");
}

using Parts = std::vector<std::pair<Bytes, int>>;

// `pieces` pieces of noise then text, each ended with a sync flush: a trial at the place behind each
// flush passes (the noise refers to nothing), and the region behind it then refers back (the text is
// that of the piece before).
Parts PiecesThatReferBackOnceATrialHasPassed(std::uint32_t pieces) {
  Parts parts;
  for (std::uint32_t i = 0; i < pieces; ++i) {
    Bytes piece = Noise(9000, i);
    const Bytes text = Text(30000);
    piece.insert(piece.end(), text.begin(), text.end());
    parts.emplace_back(piece, i + 1 < pieces ? Z_SYNC_FLUSH : Z_FINISH);
  }
  return parts;
}

// Streams of parts, each ended with its flush: every result as zlib's alone, and what must come from
// other threads does.
TEST_F(ParallelZipReaderTest, StreamsOfPartsAreReadAsZlibReadsThem) {
  // After a sync flush, data that refer to nothing for a while (a trial there passes), then the text
  // before the flush again: that region is read in order, with the 32 KiB handed over before it (from
  // another thread's region) as its window.
  const Parts reachesBack = {
      {Text(40000), Z_SYNC_FLUSH}, {Noise(12000), Z_NO_FLUSH}, {Text(40000), Z_FINISH}};
  // The middle region is read in order; reading in order ends exactly where the last one, behind a full
  // flush, begins, whose output comes from another thread again.
  const Parts againAfterInOrder = {{Text(20000), Z_SYNC_FLUSH},
                                   {Noise(10000), Z_NO_FLUSH},
                                   {Text(20000), Z_FULL_FLUSH},
                                   {Text(30000), Z_FINISH}};
  struct Case {
    const char* name;
    Parts parts;
    std::uint32_t partSize;
    std::int64_t leastElsewhere;  // bytes that other threads must have inflated (0: any)
  };
  const Case cases[] = {
      {"a region that reaches back", reachesBack, kTestPartSize, 1},
      {"another thread again after reading in order", againAfterInOrder, 30000, 30000},
      // More than a region's worth of compressed data with no place to cut after the full flush: the reader
      // gives up while the middle region is read in order, which then reads on to the end.
      {"no region follows",
       {{Text(20000), Z_SYNC_FLUSH},
        {Noise(10000), Z_NO_FLUSH},
        {Text(20000), Z_FULL_FLUSH},
        {Noise(600000, 7), Z_FINISH}},
       kTestPartSize,
       1},
      // Regions that keep failing although their trials pass are given up on.
      {"regions that keep failing", PiecesThatReferBackOnceATrialHasPassed(24), 30000, 0},
      // Regions of a few hundred bytes to a few KiB: a run that has taken all its input may stand at the end
      // of a block other than the one the next region begins with.
      {"a region that reaches back, regions of 200 bytes", reachesBack, 200, 0},
      {"another thread again after reading in order, regions of 1000 bytes", againAfterInOrder, 1000, 0}};
  for (const Case& c : cases)
    for (const int level : {1, 6, 9}) {
      Bytes data;
      for (const auto& part : c.parts) data.insert(data.end(), part.first.begin(), part.first.end());
      const std::string name = std::string(c.name) + ", level " + std::to_string(level);
      const Elsewhere elsewhere = ExpectZlibsResults(
          Container(static_cast<std::int64_t>(data.size()), DeflateParts(c.parts, level, 15)), name, 4096,
          c.partSize);
      if (c.leastElsewhere > 0) {
        EXPECT_GE(elsewhere.Least, c.leastElsewhere) << name;
      }
    }
}

// A stream whose places to cut pass their trials while the regions behind them keep failing: the
// parallel reader stops making regions long before the places run out.
TEST_F(ParallelZipReaderTest, RegionsThatKeepFailingAreGivenUpOn) {
  constexpr std::uint32_t kPieces = 24;
  const Parts parts = PiecesThatReferBackOnceATrialHasPassed(kPieces);
  WriteAll(Path("c.qx4"), Container(0, DeflateParts(parts, 6, 15)));
  TLargeFile file;
  file.Open(Path("c.qx4"), 0, 0);
  TParallelZipReader reader(file, 0, 10, file.Size, 1 << 20, 2, false, 30000);
  std::uint32_t regions = 0;
  for (const TRegion* r = reader.WaitForRegion(); r != nullptr; r = reader.WaitForRegion()) {
    // All but the first refer back.
    EXPECT_FALSE(r->Ends != TRegionEnd::Unusable && r->BeginBit > 80) << r->BeginBit;
    ++regions;
    reader.Advance();
  }
  EXPECT_GE(regions, 3u);
  EXPECT_LT(regions, kPieces / 2);
}

// Where the faster engine's region ends differ from zlib's, the parallel reader, whose fast runs are then
// zlib's, reads every byte, on other threads.
TEST_F(ParallelZipReaderTest, WhereTheFastEnginesRegionEndsDifferRegionsAreReadWithZlib) {
  const Bytes data = Words(1 << 20, 4);
  TParallelZipWriter w(2, 32768, 4 * 32768);
  w.CreateNewZip(Path("c.qx4"), 6);
  w.WriteBuffer(data.data(), static_cast<std::uint32_t>(data.size()));
  w.Close();
  const ForcedVerdict verdict(TRegionRun::Verdict::Differs);
  TLargeCachedFile f(1 << 20);
  f.InflateThreads = 2;
  f.InflatePartSize = 100000;
  f.OpenRead(Path("c.qx4"), 0);
  Bytes got(data.size());
  f.ReadBuffer(got.data(), static_cast<std::uint32_t>(got.size()));
  f.VerifyComplete();
  EXPECT_TRUE(got == data);
  EXPECT_GT(f.InflatedOnOtherThreads(), 0);
}

// The one call that decides whether a region's output is used: only from the bit where the region begins
// (a place one bit or one byte either side is refused, as a region before that ended elsewhere would
// be), and, for the region that ends the stream, only where its trailer matches all the output.
TEST_F(ParallelZipReaderTest, ARegionIsUsedOnlyFromWhereItBeginsAndAfterTheRightOutput) {
  const Bytes data = Mixed(300000);
  Packed(Path("c.qx4"), data, kPiece);
  TLargeFile file;
  file.Open(Path("c.qx4"), 0, 0);
  TParallelZipReader reader(file, 0, 10, file.Size, 1 << 20, 2, false, kPartSize);
  TAccessPoint before;
  before.Bit = 80;
  std::uint32_t adler = 1;
  std::size_t at = 0;
  for (const TRegion* r = reader.WaitForRegion(); r != nullptr; r = reader.WaitForRegion()) {
    const std::int64_t begin = before.Bit;
    for (const std::int64_t off : {-8, -1, 1, 8}) {
      before.Bit = begin + off;
      EXPECT_EQ(reader.Usable(before), nullptr) << begin << " " << off;
    }
    before.Bit = begin;
    if (r->Ends == TRegionEnd::StreamEnd) {
      before.Adler = adler ^ 1;  // output before it that is not the stream's
      EXPECT_EQ(reader.Usable(before), nullptr);
    }
    before.Adler = adler;
    ASSERT_EQ(reader.Usable(before), r) << begin;
    ASSERT_LE(at + r->OutputSize, data.size());
    EXPECT_TRUE(
        std::equal(r->Output, r->Output + r->OutputSize, data.begin() + static_cast<std::ptrdiff_t>(at)));
    adler = static_cast<std::uint32_t>(adler32_combine(adler, r->Adler, static_cast<z_off_t>(r->OutputSize)));
    at += r->OutputSize;
    before.Bit = r->EndBit;
    reader.Advance();
  }
  EXPECT_EQ(at, data.size());  // every region of qx4pack's container stands alone
}

// The judge of regions begun at sought blocks: each case a run of regions read, as (compressed bytes
// taken, bytes inflated once more, whether the bytes that name the window ended before it came), and
// whether they stop paying, and after which region at the earliest.
TEST(SoughtJudgeTest, RegionsPayWhereTheSpareWorkersCoverWhatTheyInflateAgainAndTheirWindowFades) {
  struct Read {
    std::uint32_t Taken, Again;
    bool Faded;
  };
  // `n` regions of `taken` compressed bytes, `again` of them inflated once more, every `fadeEvery`th
  // one (counted from 1) with its bytes that name the window ended (0: none).
  const auto regions = [](std::uint32_t n, std::uint32_t taken, double again, std::uint32_t fadeEvery) {
    std::vector<Read> reads;
    for (std::uint32_t i = 1; i <= n; ++i)
      reads.push_back(
          {taken, static_cast<std::uint32_t>(again * taken), fadeEvery != 0 && i % fadeEvery == 0});
    return reads;
  };
  const auto join = [](std::vector<Read> a, const std::vector<Read>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The region after which the judge says they no longer pay; 0 where they pay to the end.
  const auto stopsAfter = [](std::uint32_t workers, const std::vector<Read>& reads) {
    TSoughtJudge judge(workers);
    for (std::uint32_t i = 0; i < reads.size(); ++i) {
      judge.Read(reads[i].Taken, reads[i].Again, reads[i].Faded);
      if (!judge.Pays()) return i + 1;
    }
    return 0u;
  };
  // The benchmark corpus, as read on two cores: the first five small regions have their window before
  // their bytes that name it end; then about every other one ends them, and 0.2 to 0.5 is inflated again.
  const std::vector<Read> corpus = join(regions(5, 90000, 0.3, 0), regions(95, 900000, 0.35, 2));
  // Every piece the one before with a few bytes changed: the window comes early, little is inflated
  // again, but every region waits for the one before.
  const std::vector<Read> neverFading = regions(40, 245000, 0.15, 0);
  const std::vector<Read> muchAgain = regions(40, 900000, 0.6, 1);
  constexpr bool kPays = false, kStops = true;
  const struct {
    const char* Name;
    std::uint32_t Workers;
    std::vector<Read> Reads;
    bool Stops;
    std::uint32_t NotBefore = 2;  // it stops after this region at the earliest: it has read too few before
  } cases[] = {
      {"the benchmark corpus", 2, corpus, kPays},
      // The regions made before the first was read have their window before such bytes could end: those
      // first ones do not stop it.
      {"the first nine without an end to such bytes", 2,
       join(regions(9, 400000, 0.3, 0), regions(91, 900000, 0.3, 3)), kPays},
      {"bytes that never stop naming the window", 2, neverFading, kStops},
      {"the same on 8 workers", 8, neverFading, kStops},
      {"more inflated again than one spare worker takes", 2, muchAgain, kStops},
      {"the same on 3 workers", 3, muchAgain, kPays},
      // A stretch of regions whose bytes keep naming the window (a shared library amid text) ends
      // speculation only where it goes on for long, and then within it.
      {"a stretch of 30 that never fade", 2, join(regions(20, 900000, 0.3, 2), regions(30, 900000, 0.3, 0)),
       kPays},
      {"a stretch of 60 that never fade", 2, join(regions(20, 900000, 0.3, 2), regions(60, 900000, 0.3, 0)),
       kStops, 20},
  };
  for (const auto& c : cases) {
    const std::uint32_t stopped = stopsAfter(c.Workers, c.Reads);
    EXPECT_EQ(stopped != 0, c.Stops) << c.Name << ": stops after " << stopped;
    if (c.Stops) {
      EXPECT_GT(stopped, c.NotBefore) << c.Name;
    }
  }
  // More workers spare more: the same regions are judged for longer before they stop.
  EXPECT_GT(stopsAfter(8, neverFading), stopsAfter(2, neverFading));
}

// The reader on a stream whose bytes keep naming the window (every piece is the one before with a few
// bytes changed) stops making regions long before the stream's end; on one where no byte names it
// (noise), it makes them to the end. Neither depends on how the threads ran: no region of the first is
// counted as one whose bytes that name the window ended, and every region of the second is, once its
// first 32 KiB are out, before its window could come. (The judge's own test pins what it makes of
// other mixes.)
TEST_F(ParallelZipReaderTest, RegionsAreGivenUpOnWhereTheBytesThatNameTheWindowNeverEnd) {
  // Pieces of 30 KiB of words, each the one before with 2% of its bytes changed.
  Bytes drifting = Words(30 * 1024, 7);
  std::mt19937 gen(7);
  while (drifting.size() < 16000000) {
    Bytes piece(drifting.end() - 30 * 1024, drifting.end());
    for (std::size_t i = 0; i < piece.size() / 50; ++i)
      piece[gen() % piece.size()] = static_cast<std::uint8_t>(gen());
    drifting.insert(drifting.end(), piece.begin(), piece.end());
  }
  // Regions of about 480 KB of output: about 20 of each stream.
  constexpr std::uint32_t kTarget = 320000;
  const struct {
    const char* Name;
    Bytes Data;
    bool Fades;
  } cases[] = {{"drifting", drifting, false}, {"noise", Noise(6000000, 9), true}};
  for (const auto& c : cases) {
    WriteAll(Path("c.qx4"), Container(static_cast<std::int64_t>(c.Data.size()), ZlibStream(c.Data)));
    for (const bool fast : {false, true}) {
      const std::string name = std::string(c.Name) + (fast ? ", ISA-L" : ", zlib");
      TLargeFile file;
      file.Open(Path("c.qx4"), 0, 0);
      TParallelZipReader reader(file, 0, 10, file.Size, 1 << 20, 2, fast, kTarget);
      std::uint32_t regions = 0;
      bool streamEnd = false;
      std::int64_t reached = 0;  // the end of the last region made
      for (const TRegion* r = reader.WaitForRegion(); r != nullptr; r = reader.WaitForRegion()) {
        ++regions;
        streamEnd = r->Ends == TRegionEnd::StreamEnd;
        reached = r->EndBit / 8;
        reader.Advance();
      }
      EXPECT_GT(regions, 1u) << name;
      if (c.Fades) {
        EXPECT_TRUE(streamEnd) << name;
      } else {
        EXPECT_LT(reached, file.Size) << name;
      }
    }
  }
}

TEST_F(ParallelZipReaderTest, DamageAndCutsAroundThePlacesToCut) {
  const Bytes data = Mixed(250000);
  const Bytes good = ZlibStreamFlushed(data, 6, 20000, Z_FULL_FLUSH);
  const auto n = static_cast<std::int64_t>(data.size());
  // Where the places to cut are: behind each 00 00 ff ff.
  std::vector<std::size_t> places;
  for (std::size_t i = 4; i < good.size(); ++i)
    if (good[i - 4] == 0 && good[i - 3] == 0 && good[i - 2] == 0xff && good[i - 1] == 0xff)
      places.push_back(i);
  ASSERT_GE(places.size(), 8u);
  // Each case with one order of read sizes, the orders taken in turn.
  std::uint32_t seed = 0;
  for (const std::size_t place : {places[1], places[places.size() / 2], places[places.size() - 2]}) {
    for (const std::ptrdiff_t offset : {-9, -3, -1, 0, 1, 5, 200}) {
      const std::size_t at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(place) + offset);
      Bytes damaged = good;
      damaged[at] ^= 0x5a;
      // The regions before the damage come from other threads, in one of the readings at least.
      EXPECT_GT(ExpectZlibsResults(Container(n, damaged), "damaged at " + std::to_string(at), 4096,
                                   kTestPartSize, {1 + seed++ % 3})
                    .Most,
                place == places[1] ? 0 : n / 4);
      ExpectZlibsResults(Container(n, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at))),
                         "cut at " + std::to_string(at), 4096, kTestPartSize, {1 + seed++ % 3});
    }
  }
  Bytes badTrailer = good;
  badTrailer.back() ^= 1;
  ExpectZlibsResults(Container(n, badTrailer), "wrong Adler-32");
  ExpectZlibsResults(Container(n, badTrailer), "wrong Adler-32, reads of one byte", 1);
}

// Words with stretches of noise: blocks of dynamic codes, and stored blocks where the noise is.
Bytes WordsAndNoise(std::size_t n) {
  Bytes data = Words(n, 31);
  for (std::size_t at = n / 5; at + 30000 < n; at += n / 3) {
    const Bytes noise = Noise(30000, static_cast<std::uint32_t>(at));
    std::copy(noise.begin(), noise.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return data;
}

// One zlib stream without a place that stands alone (what zlib's compress makes): its regions begin at
// blocks found near the places the reader picks, their windows not known yet. Every result is zlib's.
TEST_F(ParallelZipReaderTest, SingleStreamsAreReadOnOtherThreadsAsZlibReadsThem) {
  const Bytes words = Words(400000, 41), mixed = WordsAndNoise(400000), drifting = Drifting(1200000, 42);
  const Bytes few = Words(60000, 43), fewMixed = WordsAndNoise(100000), noise = Noise(500000, 44);
  const auto n = [](const Bytes& d) { return static_cast<std::int64_t>(d.size()); };
  Bytes trailing = ZlibStream(words);
  trailing.insert(trailing.end(), {'m', 'o', 'r', 'e'});
  // What other threads inflate of it in every reading: more than a third of the words, nothing, or
  // any share.
  enum class Share { AThird, None, Any };
  struct Case {
    const char* Name;
    Bytes File;
    Share Elsewhere;
    std::uint32_t PartSize = kTestPartSize;
  } cases[] = {
      {"words", Container(n(words), ZlibStream(words)), Share::AThird},
      {"words, level 1", Container(n(words), ZlibStream(words, 1)), Share::AThird},
      {"words, level 9, small blocks", Container(n(words), ZlibStreamWith(words, 9, 15, {}, 1)),
       Share::AThird},
      {"words and noise (stored blocks)", Container(n(mixed), ZlibStream(mixed)), Share::AThird},
      // Bytes from before a region's start all through it: resolved once the region before has ended.
      // (It compresses 7 to 1: regions of at least 32 KiB of compressed data need more room.)
      {"drifting", Container(n(drifting), ZlibStream(drifting)), Share::AThird, 4 * kTestPartSize},
      // Fixed codes only: no header to find, read in order.
      {"fixed codes", Container(n(words), ZlibStreamWith(words, 6, 15, {}, 8, Z_FIXED)), Share::None},
      {"smaller header", Container(n(words) / 2 + 3, ZlibStream(words)), Share::Any},
      {"larger header", Container(n(words) + 3, ZlibStream(words)), Share::AThird},
      {"bytes after the stream", Container(n(words), trailing), Share::AThird},
      // Smaller regions: blocks found at or past the place where the next region's block is sought,
      // which makes regions that are empty.
      {"words, regions of 40000", Container(n(words), ZlibStream(words)), Share::AThird, 40000},
      // Stored blocks of up to 64 KiB: the block after one found may lie past what the search sees.
      {"noise", Container(n(noise), ZlibStream(noise)), Share::Any, 40000},
      {"words, level 1, small blocks, regions of 64 bytes",
       Container(n(few), ZlibStreamWith(few, 1, 15, {}, 1)), Share::Any, 64},
      // Regions of a few hundred bytes to a few KiB: a run that has taken all its input may stand at the end
      // of a block other than the one the next region begins with.
      {"words, regions of 64 bytes", Container(n(few), ZlibStream(few)), Share::Any, 64},
      {"words, regions of 500 bytes", Container(n(few), ZlibStream(few)), Share::Any, 500},
      {"words and noise, regions of 1000 bytes", Container(n(fewMixed), ZlibStream(fewMixed)), Share::Any,
       1000},
      {"words, level 9, regions of 5000 bytes", Container(n(few), ZlibStream(few, 9)), Share::Any, 5000},
  };
  for (const Case& c : cases) {
    const Elsewhere elsewhere = ExpectZlibsResults(c.File, c.Name, 4096, c.PartSize, {1});
    if (c.Elsewhere == Share::AThird) {
      EXPECT_GT(elsewhere.Least, n(words) / 3) << c.Name;
    } else if (c.Elsewhere == Share::None) {
      EXPECT_EQ(elsewhere.Most, 0) << c.Name;
    }
  }
}

// Words, a run of one byte that overflows the region it lies in, and words again: the regions over the
// run are read in order, and reading in order stops at the bit within a byte where a later region begins,
// whose output then comes from another thread. (`before` puts the run elsewhere among the regions.)
TEST_F(ParallelZipReaderTest, ReadingInOrderStopsAtTheBitWhereTheNextRegionBegins) {
  for (const std::size_t before : {60000u, 140000u}) {
    Bytes data = Words(before, 61);
    data.insert(data.end(), 300000, 'a');
    const Bytes after = Words(250000, 62);
    data.insert(data.end(), after.begin(), after.end());
    const std::string name = "words before the run: " + std::to_string(before);
    // More than the words before the run, in every reading.
    EXPECT_GT(ExpectZlibsResults(Container(static_cast<std::int64_t>(data.size()), ZlibStream(data)), name,
                                 4096, 65536, {1})
                  .Least,
              static_cast<std::int64_t>(before))
        << name;
  }
}

// Damage and cuts around the blocks that regions begin at (a region's first block, the end of the region
// before it), and a wrong Adler-32, in a single stream: every result is zlib's.
TEST_F(ParallelZipReaderTest, DamageAndCutsAroundTheBlocksRegionsBeginAt) {
  const Bytes data = WordsAndNoise(400000);
  const Bytes good = ZlibStream(data);
  const auto n = static_cast<std::int64_t>(data.size());
  const std::vector<BlockEnd> ends = BlockEnds(good);
  ASSERT_GE(ends.size(), 8u);
  std::uint32_t seed = 0;
  for (const BlockEnd& end : {ends[2], ends[ends.size() - 2]}) {
    for (const std::ptrdiff_t offset : {-1, 0, 1, 40}) {
      const auto at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(end.Next) + offset);
      Bytes damaged = good;
      damaged[at] ^= 0x21;
      ExpectZlibsResults(Container(n, damaged), "damaged at " + std::to_string(at), 4096, kTestPartSize,
                         {1 + seed++ % 3});
      ExpectZlibsResults(Container(n, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at))),
                         "cut at " + std::to_string(at), 4096, kTestPartSize, {1 + seed++ % 3});
    }
  }
  Bytes badTrailer = good;
  badTrailer.back() ^= 1;
  EXPECT_GT(ExpectZlibsResults(Container(n, badTrailer), "wrong Adler-32").Least, n / 3);
}

// Where the data end: every reader makes the same reads of whole caches (ReadUpTo) as zlib alone, and
// the same verdict.
TEST_F(ParallelZipReaderTest, WhereTheDataEndEveryReaderEndsAsZlibDoes) {
  // Streams whose last data block ends before a full flush, the empty last block and a wrong Adler-32
  // (the header's count is the data's): zlib alone fails the read that fetches the last byte, and every
  // other reader must fail that same read, with nothing more delivered.
  // 1. Stored data holding a false place to cut with raw deflate data behind it (a region that inflates
  //    alone but whose start is no block's): the last data are read in order up to the full flush.
  Bytes payload(1100, 0);
  payload.insert(payload.end(), {0, 0, 0xff, 0xff});
  const Bytes inner = DeflateParts({{Text(5000), Z_FULL_FLUSH}}, 6, -15);
  payload.insert(payload.end(), inner.begin(), inner.end());
  Bytes stored = DeflateParts({{payload, Z_FULL_FLUSH}, {Bytes{}, Z_FINISH}}, 0, 15);
  stored.back() ^= 1;
  // 2. Text at level 1 in pieces of 64 KiB, each ended with a full flush.
  const Bytes text = Text(93778);
  Bytes pieces = DeflateParts({{Bytes(text.begin(), text.begin() + 65536), Z_FULL_FLUSH},
                               {Bytes(text.begin() + 65536, text.end()), Z_FULL_FLUSH},
                               {Bytes{}, Z_FINISH}},
                              1, 15);
  pieces.back() ^= 1;
  // 3. 2 MiB of log lines in pieces of 256 KiB, each ended with a full flush, and nothing after the last
  //    flush: the file of a writer that is still running or was killed, read with its size guessed. The
  //    data end with the file; every reader gives them once, then "Read beyond EOF".
  Bytes log;
  for (int i = 0; log.size() < (2u << 20); ++i) {
    const std::string line =
        "2024-01-01 12:00:00 INFO request served path=/index.html status=" + std::to_string(200 + i % 7) +
        "\n";
    log.insert(log.end(), line.begin(), line.end());
  }
  log.resize(2u << 20);
  std::vector<std::pair<Bytes, int>> logParts;
  for (std::size_t at = 0; at < log.size(); at += 262144)
    logParts.emplace_back(Bytes(log.begin() + static_cast<std::ptrdiff_t>(at),
                                log.begin() + static_cast<std::ptrdiff_t>(at + 262144)),
                          Z_FULL_FLUSH);
  Bytes unfinished = {0x78, 0x9c};
  const Bytes raw = DeflateParts(logParts, 6, -15);
  unfinished.insert(unfinished.end(), raw.begin(), raw.end());

  using SetUp = std::function<void(TLargeCachedFile&)>;
  const auto onThreads = [](std::uint32_t threads, bool fast, std::uint32_t part) -> SetUp {
    return [=](TLargeCachedFile& f) {
      f.AllowFastInflate = fast;
      f.InflateThreads = threads;
      f.InflatePartSize = part;
    };
  };
  const SetUp oneThreadPointsEverywhere = [](TLargeCachedFile& f) {
    f.InflateThreads = 1;
    f.AccessPointInterval = 1;
  };
  const struct {
    const char* Name;
    Bytes File;
    std::uint32_t Cache;
    std::int64_t Size;  // set as Size after opening, unless 0
    std::vector<SetUp> Readers;
  } cases[] = {
      {"a wrong Adler-32 after stored data",
       Container(static_cast<std::int64_t>(payload.size()), stored),
       4096,
       0,
       {onThreads(2, true, kTestPartSize), onThreads(2, false, kTestPartSize)}},
      {"a wrong Adler-32 after pieces of text",
       Container(static_cast<std::int64_t>(text.size()), pieces),
       4096,
       0,
       {oneThreadPointsEverywhere}},
      {"a file that ends right after a full flush",
       Container(8, unfinished),
       1u << 20,
       std::int64_t{1} << 40,
       {onThreads(2, false, TInflateOptions::kDefaultPartSize),
        onThreads(2, true, TInflateOptions::kDefaultPartSize)}},
  };
  for (const auto& c : cases) {
    WriteAll(Path("t.qx4"), c.File);
    const TReads reads{.Cache = c.Cache, .UpTo = true, .Size = c.Size};
    const auto zlib = ReadTrace(Path("t.qx4"), ZlibAlone, reads);
    for (std::size_t i = 0; i < c.Readers.size(); ++i)
      EXPECT_TRUE(SameReads(ReadTrace(Path("t.qx4"), c.Readers[i], reads), zlib))
          << c.Name << ", reader " << i;
  }
}

// A zlib stream whose first block is a stored one that hides another stream: `pad` zero bytes, then raw
// deflate data of words ended by a sync flush, which end where the stored block ends. A search for blocks
// takes the hidden stream's headers for blocks, and a region begun at one inflates to the hidden stream's
// end and on into the true blocks after it, ending at one of them: where a region begins, at the end of a
// block, with last 32 KiB that look exact but are not the stream's. The true blocks copy the 30000 bytes
// before them over and over, every 8th byte new, from the stored block's last ones on: every region there
// names its window to its end, so that its worker waits for the window the region before passes on.
// `data` is set to the stream's output.
Bytes StreamHidingAStream(std::size_t pad, Bytes& data) {
  Bytes stored(pad, 0);
  const Bytes hidden = DeflateParts({{Words(70000, 51), Z_SYNC_FLUSH}}, 6, -15);
  stored.insert(stored.end(), hidden.begin(), hidden.end());
  EXPECT_LE(stored.size(), 65535u);
  data = stored;
  std::mt19937 gen(52);
  while (data.size() < stored.size() + 450000) {
    Bytes piece(data.end() - 30000, data.end());
    for (std::size_t i = 7; i < piece.size(); i += 8) piece[i] = static_cast<std::uint8_t>(gen());
    data.insert(data.end(), piece.begin(), piece.end());
  }
  const auto length = static_cast<std::uint16_t>(stored.size());
  Bytes stream = {0x78,
                  0x01,
                  0x00,
                  static_cast<std::uint8_t>(length),
                  static_cast<std::uint8_t>(length >> 8),
                  static_cast<std::uint8_t>(~length),
                  static_cast<std::uint8_t>(~length >> 8)};
  stream.insert(stream.end(), stored.begin(), stored.end());
  const Bytes rest =
      ZlibStreamWith(Bytes(data.begin() + static_cast<std::ptrdiff_t>(stored.size()), data.end()), 6, -15,
                     Bytes(stored.end() - 32768, stored.end()), 4);
  stream.insert(stream.end(), rest.begin(), rest.end());
  const uLong sum = adler32(1, data.data(), static_cast<uInt>(data.size()));
  for (int i = 0; i < 4; ++i) stream.push_back(static_cast<std::uint8_t>(sum >> (24 - 8 * i)));
  return stream;
}

// A region of the hidden stream passes its last 32 KiB on; the region after it is made exact with them on
// its worker. Reading in order comes to that region's start at the end of a block (through the regions
// of the stored block, which do not begin where their blocks do): its output is still not used, since
// the window it was made with is not the stream's. With regions of 64 KiB, the first ones are cut 32 KiB
// of compressed data apart, and each `pad` puts the hidden stream elsewhere among them.
TEST_F(ParallelZipReaderTest, ARegionMadeExactWithTheWindowOfAHiddenStreamIsNotUsed) {
  for (const std::size_t pad : {3500u, 9000u, 16000u}) {
    Bytes data;
    const Bytes stream = StreamHidingAStream(pad, data);
    // (The hidden stream's first header is a block to a search from the zeros before it.)
    ASSERT_EQ(blocks::FindBlockStart(stream.data(), stream.size(), 8 * 7, 8 * (7 + pad + 1)), 8 * (7 + pad));
    WriteAll(Path("t.qx4"), Container(static_cast<std::int64_t>(data.size()), stream));
    const auto zlib = ReadTrace(Path("t.qx4"), ZlibAlone, {.Cache = 4096});
    ASSERT_EQ(zlib.back(), "verdict: (no error)") << pad;
    for (const bool fast : {false, true})
      EXPECT_TRUE(SameReads(ReadTrace(Path("t.qx4"),
                                      [&](TLargeCachedFile& f) {
                                        f.AllowFastInflate = fast;
                                        f.InflateThreads = 2;
                                        f.InflatePartSize = 65536;
                                      },
                                      {.Cache = 4096}),
                            zlib))
          << "pad " << pad << ", fast " << fast;
  }
}

TEST_F(ParallelZipReaderTest, WithoutThreadsOrMemoryForThemTheCallingThreadReadsAlone) {
  const Bytes data = Mixed(200000);
  Packed(Path("c.qx4"), data, 2 * kPiece);
  for (const Call call : {Call::StartThread, Call::Allocate}) {
    TLargeCachedFile f(4096);
    f.InflateThreads = 3;
    f.InflatePartSize = kTestPartSize;
    // The second worker, or the parallel reader's first block (in OpenRead, zlib's state comes first).
    os::seam::FailNth(call, 2, call == Call::StartThread ? EAGAIN : 0);
    f.OpenRead(Path("c.qx4"), 0);
    os::seam::Reset();
    Bytes got(data.size());
    for (std::size_t at = 0; at < data.size(); at += 4096)
      f.ReadBuffer(got.data() + at,
                   static_cast<std::uint32_t>(std::min<std::size_t>(4096, data.size() - at)));
    f.VerifyComplete();
    EXPECT_EQ(got, data) << static_cast<int>(call);
    EXPECT_EQ(f.InflatedOnOtherThreads(), 0) << static_cast<int>(call);
  }
}

// Reading on several threads after the stream's header has been looked at delivers every byte.
TEST_F(ParallelZipReaderTest, TheStreamHeaderIsLookedAtWithoutDisturbingTheRegions) {
  const Bytes data = Mixed(600000);
  Packed(Path("c.qx4"), data, 2 * kPiece);
  for (const bool fast : {true, false}) {
    TLargeCachedFile f(1 << 20);
    f.InflateThreads = 3;
    f.InflatePartSize = kPartSize;
    f.AllowFastInflate = fast;
    f.OpenRead(Path("c.qx4"), 0);
    EXPECT_TRUE(f.StreamHeaderAccepted());
    Bytes got(data.size());
    f.ReadBuffer(got.data(), static_cast<std::uint32_t>(data.size()));
    f.VerifyComplete();
    EXPECT_EQ(got, data) << fast;
    EXPECT_GT(f.InflatedOnOtherThreads(), 0) << fast;
  }
}

// Where memory runs short while reading on several threads, whatever allocation it is (a region's slot,
// zlib's state, an engine's window as reading in order starts), the parallel reader gives way and the
// calling thread reads on alone: every byte, and the stream checked to its end.
TEST_F(ParallelZipReaderTest, WhereMemoryRunsShortTheParallelReaderGivesWay) {
  using Parts = std::vector<std::pair<Bytes, int>>;
  const std::pair<const char*, Parts> streams[] = {
      // Text; after a sync flush, data that refer to nothing at first (a trial passes) and then back into
      // the text, which is read in order with its engines; after a full flush, regions that stand alone.
      {"mixed",
       {{Text(20000), Z_SYNC_FLUSH},
        {Noise(10000), Z_NO_FLUSH},
        {Text(20000), Z_FULL_FLUSH},
        {Noise(40000, 2), Z_FULL_FLUSH},
        {Text(30000), Z_FINISH}}},
      // The data end where a region ends, and an empty region follows: the check of the stream's end
      // reads that one in order.
      {"an empty last region",
       {{Text(20000), Z_FULL_FLUSH},
        {Noise(40000, 2), Z_FULL_FLUSH},
        {Text(30000), Z_FULL_FLUSH},
        {{}, Z_FINISH}}}};
  for (const auto& [name, parts] : streams) {
    for (const bool fast : {true, false}) {
      Bytes data;
      for (const auto& part : parts) data.insert(data.end(), part.first.begin(), part.first.end());
      WriteAll(Path("c.qx4"), Container(static_cast<std::int64_t>(data.size()), DeflateParts(parts, 6, 15)));
      std::uint32_t allocations = 0;
      for (std::uint32_t nth = 1;; ++nth) {
        TLargeCachedFile f(4096);
        f.AllowFastInflate = fast;
        f.InflateThreads = 2;
        f.InflatePartSize = 30000;
        f.OpenRead(Path("c.qx4"), 0);
        os::seam::StartCounting();
        os::seam::FailNth(Call::Allocate, nth, 0);
        Bytes got(data.size());
        for (std::size_t at = 0; at < data.size(); at += f.CacheSize)
          f.ReadBuffer(got.data() + at,
                       static_cast<std::uint32_t>(std::min<std::size_t>(f.CacheSize, data.size() - at)));
        f.VerifyComplete();
        allocations = os::seam::Calls(Call::Allocate);
        os::seam::Reset();
        EXPECT_EQ(got, data) << name << ", fast " << fast << ", allocation " << nth;
        if (nth > allocations) break;  // every allocation has failed once
      }
      EXPECT_GT(allocations, 2u) << name << ", fast " << fast;
    }
  }
}

TEST_F(ParallelZipReaderTest, AnEmptyLastRegionKeepsTheCompressedPositionInTheFile) {
  // Pieces of incompressible data, each ended with a full flush and long enough to be a region of its
  // own, then the empty last block: the last region gives no output at all. ZipPos, which the progress
  // line shows, stays inside the file while the regions are handed over and while the stream is checked
  // to its end past the header's count (or any count).
  Bytes text;
  std::vector<std::pair<Bytes, int>> parts;
  for (std::uint32_t i = 0; i < 5; ++i) {
    parts.emplace_back(Noise(60000, i), Z_FULL_FLUSH);
    text.insert(text.end(), parts.back().first.begin(), parts.back().first.end());
  }
  parts.emplace_back(Bytes{}, Z_FINISH);
  WriteAll(Path("c.qx4"), Container(static_cast<std::int64_t>(text.size()), DeflateParts(parts, 6, 15)));
  for (const bool fast : {false, true})
    for (const std::size_t size : {text.size(), text.size() / 2, std::size_t{1}}) {
      TLargeCachedFile f(65536);
      f.AllowFastInflate = fast;
      f.InflateThreads = 2;
      f.InflatePartSize = kTestPartSize;
      f.OpenRead(Path("c.qx4"), 0);
      f.Size = static_cast<std::int64_t>(size);
      Bytes got(size);
      for (std::size_t at = 0; at < size; at += f.CacheSize) {
        f.ReadBuffer(got.data() + at,
                     static_cast<std::uint32_t>(std::min<std::size_t>(f.CacheSize, size - at)));
        EXPECT_GE(f.ZipPos, 8) << fast << " size " << size << " at " << at;
        EXPECT_LE(f.ZipPos, f.DiskSize) << fast << " size " << size << " at " << at;
      }
      f.VerifyComplete([&] {
        EXPECT_GE(f.ZipPos, 8) << fast << " size " << size;
        EXPECT_LE(f.ZipPos, f.DiskSize) << fast << " size " << size;
      });
      EXPECT_EQ(got, Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size))) << fast;
      EXPECT_GT(f.InflatedOnOtherThreads(), 0) << fast << " size " << size;
      EXPECT_EQ(f.ZipPos, f.DiskSize) << fast << " size " << size;
    }
}

// A container that another process cuts short after it was opened: on any number of threads the same
// bytes come before the same error as on one, which meets it at the block of compressed data that the
// file no longer holds whole (a region whose data reach into that block is not used).
TEST_F(ParallelZipReaderTest, AFileCutShortAfterItWasOpenedIsReadAsOnOneThread) {
  const Bytes data = Mixed(3 << 20);
  const Bytes whole = Packed(Path("c.qx4"), data, 2 * kPiece);
  constexpr std::uint32_t kCache = 256 * 1024;
  for (const int percent : {30, 70, 95})
    for (const bool fast : {true, false}) {
      std::vector<std::string> alone;
      for (const std::uint32_t threads : {1u, 2u, 3u}) {
        WriteAll(Path("c.qx4"), whole);
        const auto trace =
            ReadTrace(Path("c.qx4"),
                      [&](TLargeCachedFile& f) {
                        f.AllowFastInflate = fast;
                        f.InflateThreads = threads;
                        f.InflatePartSize = kTestPartSize;
                      },
                      {.Cache = kCache, .AfterOpen = [&] {
                         std::filesystem::resize_file(Path("c.qx4"), whole.size() * percent / 100);
                       }});
        if (threads == 1) {
          alone = trace;
          ASSERT_GE(trace.size(), 2u);
          EXPECT_EQ(trace[trace.size() - 2], "Short read in TLargeCachedFile.ReadBufferZip") << percent;
        } else {
          EXPECT_TRUE(SameReads(trace, alone)) << percent << "% fast " << fast << " threads " << threads;
        }
      }
    }
}

// After a failure every read that needs more data raises it again, and so does the check of the
// stream's end: no region is skipped, on any number of threads.
TEST_F(ParallelZipReaderTest, AfterAFailureEveryReadRaisesItAgain) {
  const Bytes data = Mixed(600000);
  Bytes stream = ZlibStreamFlushed(data, 6, 30000, Z_FULL_FLUSH);
  stream[stream.size() / 2] ^= 0x55;
  WriteAll(Path("c.qx4"), Container(static_cast<std::int64_t>(data.size()), stream));
  for (const bool fast : {true, false})
    for (const std::uint32_t threads : {1u, 2u}) {
      TLargeCachedFile f(4096);
      f.AllowFastInflate = fast;
      f.InflateThreads = threads;
      f.InflatePartSize = kTestPartSize;
      f.OpenRead(Path("c.qx4"), 0);
      Bytes out(4096);
      std::string first = "(no error)";
      while (first == "(no error)" && f.Position < f.Size)
        first = ErrorOf([&] {
          f.ReadBuffer(out.data(),
                       static_cast<std::uint32_t>(std::min<std::int64_t>(4096, f.Size - f.Position)));
        });
      ASSERT_EQ(first, kInflateErrorMessage) << fast << threads;
      const std::int64_t at = f.Position;
      for (int i = 0; i < 3; ++i) EXPECT_EQ(ErrorOf([&] { f.ReadBuffer(out.data(), 4096); }), first);
      EXPECT_EQ(ErrorOf([&] { f.ReadUpTo(out.data(), 4096); }), first);
      EXPECT_EQ(ErrorOf([&] { f.VerifyComplete(); }), first);
      EXPECT_EQ(f.Position, at);
    }
}

// Closing, opening another container and destroying while regions are in flight on other threads: each
// reading starts afresh, with not a byte of a region of the reading before, and its regions come from
// other threads as where it is the only reading; the workers let go of what they held (the sanitizer
// builds watch for a worker that outlives its region's memory, and for memory left behind). (The
// regions of packed data all begin where a piece stands alone: which are used does not depend on how
// the threads ran.)
TEST_F(ParallelZipReaderTest, CloseReopenAndDestructionWithRegionsInFlight) {
  // Two containers of the same size with other bytes.
  const Bytes first = Mixed(2 << 20), second = Words(2 << 20, 71);
  Packed(Path("a.qx4"), first, 2 * kPiece);
  Packed(Path("b.qx4"), second, 2 * kPiece);
  for (const bool fast : {true, false}) {
    const auto open = [&](TLargeCachedFile& f, const char* name) {
      f.AllowFastInflate = fast;
      f.InflateThreads = 3;
      f.InflatePartSize = kTestPartSize;
      f.OpenRead(Path(name), 0);
    };
    // Reads `count` bytes, checked against `data`.
    const auto read = [&](TLargeCachedFile& f, const Bytes& data, std::size_t count) {
      Bytes out(count);
      for (std::size_t at = 0; at < count; at += f.CacheSize)
        f.ReadBuffer(out.data() + at,
                     static_cast<std::uint32_t>(std::min<std::size_t>(f.CacheSize, count - at)));
      EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin())) << "fast " << fast << ", " << count;
    };
    // What other threads inflate of the first container, read alone.
    TLargeCachedFile alone(65536);
    open(alone, "a.qx4");
    read(alone, first, first.size());
    const std::int64_t elsewhere = alone.InflatedOnOtherThreads();
    ASSERT_GT(elsewhere, 0) << fast;
    TLargeCachedFile f(65536);
    open(f, "a.qx4");
    read(f, first, 1000);
    // The first region came from another thread: the regions after it are being inflated.
    ASSERT_GT(f.InflatedOnOtherThreads(), 0) << fast;
    f.Close();
    open(f, "b.qx4");
    read(f, second, 60000);
    open(f, "a.qx4");  // opening again closes first
    read(f, first, first.size());
    f.VerifyComplete();
    EXPECT_EQ(f.InflatedOnOtherThreads(), elsewhere) << fast;
    auto destroyed = std::make_unique<TLargeCachedFile>(65536);
    open(*destroyed, "b.qx4");
    read(*destroyed, second, 1000);
    destroyed.reset();
  }
}

}  // namespace
