#include "libLargeCachedFile.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <set>

#include "Memory.h"
#include "test_support.h"

namespace {

using Call = os::seam::Call;

constexpr const char* kBeyondEof = "Read beyond EOF in TLargeCachedFile.ReadBufferZip";
constexpr const char* kInflateError = "Inflate error in TLargeCachedFile.ReadBufferZip";
constexpr const char* kBelowEnd = "Read below file end in TLargeCachedFile.ReadBuffer";

class CachedFileTest : public FileTest {
 protected:
  // A container of `data` with the given header, opened for reading with a cache of `cache` bytes.
  std::unique_ptr<TLargeCachedFile> OpenContainer(const Bytes& data, std::uint32_t cache,
                                                  std::int64_t header) {
    WriteAll(Path("in.qx4"), Container(header, ZlibStream(data)));
    auto f = std::make_unique<TLargeCachedFile>(cache);
    f->InflateThreads = 1;  // a single stream: nothing for other threads
    f->OpenRead(Path("in.qx4"), 0);
    return f;
  }
  Bytes Read(TLargeCachedFile& f, std::uint32_t n) {
    Bytes b(n);
    EXPECT_EQ(f.ReadBuffer(b.data(), n), n);
    return b;
  }
};

Bytes Slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + from, b.begin() + from + n);
}

TEST_F(CachedFileTest, ZeroCacheIsRefused) {
  EXPECT_EQ(ErrorOf([] { TLargeCachedFile f(0); }), "Zero cache not allowed in TLargeCachedFile.Create");
}

TEST_F(CachedFileTest, ACacheTooLargeForItsOffsetsIsRefused) {
  for (std::uint32_t size : {0x80000000u, 0xffffffffu})
    EXPECT_EQ(ErrorOf([&] { TLargeCachedFile f(size); }), "Cache too large in TLargeCachedFile.Create")
        << size;
  // 2 GiB - 1 is still a cache. A 32-bit process has no room for two blocks of that size, so there it
  // is refused as any allocation that cannot be met is, never as too large.
  EXPECT_EQ(ErrorOf([] {
              TLargeCachedFile largest(TLargeCachedFile::kLargestCache);
              EXPECT_EQ(largest.CacheSize, 0x7fffffffu);
            }),
            sizeof(void*) == 4 ? "Out of memory" : "(no error)");
}

TEST_F(CachedFileTest, AFailedAllocationIsOutOfMemory) {
  if (kAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer ends the process on an allocation it cannot satisfy";
  EXPECT_EQ(ErrorOf([] {
              auto block = NewBlock(std::numeric_limits<std::size_t>::max());
              asm volatile("" : : "r"(block.get()) : "memory");  // the allocation may not be left out
            }),
            "Out of memory");
}

TEST_F(CachedFileTest, ZlibWithoutMemoryIsOutOfMemory) {
  // zlib's own allocations fail like any other: deflate's state (nothing of the older file destroyed),
  // inflate's state when it starts, and its window at the first read.
  WriteAll(Path("old"), Text(10));
  {
    TLargeCachedFile f(64);
    os::seam::FailNth(Call::Allocate, 1, 0);
    EXPECT_EQ(ErrorOf([&] { f.CreateNewZip(Path("old")); }), "Out of memory");
    os::seam::Reset();
    EXPECT_EQ(ReadAll(Path("old")), Text(10));
  }
  WriteAll(Path("c.qx4"), Container(5000, ZlibStream(Text(5000))));
  for (std::uint32_t nth : {1u, 2u}) {
    TLargeCachedFile f(64);
    f.AllowFastInflate = false;
    f.InflateThreads = 1;  // other threads' memory, taken before the first read, would come second
    os::seam::FailNth(Call::Allocate, nth, 0);
    EXPECT_EQ(ErrorOf([&] {
                f.OpenRead(Path("c.qx4"), 0);
                std::uint8_t b[64];
                f.ReadBuffer(b, 64);
              }),
              "Out of memory")
        << nth;
    os::seam::Reset();
  }
}

TEST_F(CachedFileTest, ANewObjectHasNoFile) {
  os::seam::StartCounting();
  {
    TLargeCachedFile f(16);
    EXPECT_EQ(ErrorOf([&] { f.GetDiskSize(); }), "Invalid file mode in TLargeCachedFile.GetDiskSize");
    EXPECT_EQ(ErrorOf([&] { f.Close(); }), "(no error)");
  }
  for (Call call : {Call::Open, Call::Read, Call::Write, Call::Close})
    EXPECT_EQ(os::seam::Calls(call), 0u)
        << static_cast<int>(call);  // neither closing nor freeing touches a file
}

TEST_F(CachedFileTest, OpenReadTakesTheHeaderAndTheSizeOnDisk) {
  const Bytes data = Text(1000);
  auto f = OpenContainer(data, 64, 1000);
  EXPECT_EQ(f->Size, 1000);
  EXPECT_EQ(f->Position, 0);
  const auto onDisk = static_cast<std::int64_t>(ReadAll(Path("in.qx4")).size());
  EXPECT_EQ(f->GetDiskSize(), onDisk);
  EXPECT_EQ(Read(*f, 64), Slice(data, 0, 64));
  f->Close();
  EXPECT_EQ(f->GetDiskSize(), onDisk);
}

// A cache of 10 bytes and 25 bytes of data: reads of 6, 6, 6, 6 and 1 deliver everything in order.
// Reads one to four each refill (a plain file shows each refill as one read of the file: the fourth
// asks only for the 3 bytes left), and the fifth is served from the cache. Compressed, the same reads
// deliver the same bytes, also when the owner raises Size after a short last refill.
TEST_F(CachedFileTest, MixedReadsNearTheEnd) {
  const Bytes data = Text(25);
  const std::uint32_t counts[] = {6, 6, 6, 6, 1};
  const std::uint32_t refills[] = {1, 1, 1, 1, 0};
  WriteAll(Path("plain"), data);
  TLargeCachedFile plain(10);
  plain.OpenReadPlain(Path("plain"), 0);
  auto compressed = OpenContainer(data, 10, 25);
  std::size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    os::seam::StartCounting();
    EXPECT_EQ(Read(plain, counts[i]), Slice(data, at, counts[i])) << "read " << i + 1;
    EXPECT_EQ(os::seam::Calls(Call::Read), refills[i]) << "read " << i + 1;
    EXPECT_EQ(Read(*compressed, counts[i]), Slice(data, at, counts[i])) << "read " << i + 1;
    at += counts[i];
  }
  EXPECT_EQ(ErrorOf([&] { Read(*compressed, 1); }), kBelowEnd);

  // Size raised after the fourth read's short refill: the cache still holds what follows Position.
  auto raised = OpenContainer(Text(40), 10, 25);
  for (std::uint32_t n : {6, 6, 6, 6}) Read(*raised, n);
  raised->Size = 40;
  EXPECT_EQ(Read(*raised, 10), Slice(Text(40), 24, 10));
}

TEST_F(CachedFileTest, OneByteReadsRefillAtTheFirstByteAndEveryCacheful) {
  const Bytes data = Text(40);
  WriteAll(Path("plain"), data);
  TLargeCachedFile f(10);
  f.OpenReadPlain(Path("plain"), 0);
  os::seam::StartCounting();
  for (std::size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(Read(f, 1)[0], data[i]);
    EXPECT_EQ(os::seam::Calls(Call::Read), i / 10 + 1) << i;  // a refill at bytes 0, 10, 20 and 30
  }
}

TEST_F(CachedFileTest, FirstReadFillsTheSmallerOfCacheAndSize) {
  const Bytes data = Text(30);
  auto f = OpenContainer(data, 64, 30);
  EXPECT_EQ(Read(*f, 1), Slice(data, 0, 1));
  // Everything was inflated by the first refill: the rest comes from the cache even if the file
  // could no longer be read.
  os::seam::FailNth(Call::Read, 1, EIO);
  EXPECT_EQ(Read(*f, 29), Slice(data, 1, 29));
}

TEST_F(CachedFileTest, CountLimits) {
  const Bytes data = Text(40);
  auto f = OpenContainer(data, 10, 20);
  EXPECT_EQ(ErrorOf([&] { Read(*f, 11); }), "Read size exceeds cache size in TLargeCachedFile.ReadBuffer");
  EXPECT_EQ(Read(*f, 10), Slice(data, 0, 10));
  EXPECT_EQ(Read(*f, 0), Bytes{});
  EXPECT_EQ(Read(*f, 10), Slice(data, 10, 10));  // ends exactly at Size
  const std::uint32_t cachePos = f->CachePos;
  // The count test comes first, even at the end of the data.
  EXPECT_EQ(ErrorOf([&] { Read(*f, 11); }), "Read size exceeds cache size in TLargeCachedFile.ReadBuffer");
  EXPECT_EQ(ErrorOf([&] { Read(*f, 1); }), kBelowEnd);
  EXPECT_EQ(Read(*f, 0), Bytes{});
  EXPECT_EQ(f->CachePos, cachePos);
  EXPECT_EQ(f->Position, 20);
}

TEST_F(CachedFileTest, ReadPastSizeChangesNothingEvenWithUnreadBytesInTheCache) {
  const Bytes data = Text(40);
  auto f = OpenContainer(data, 16, 12);
  EXPECT_EQ(Read(*f, 5), Slice(data, 0, 5));
  const std::uint32_t cachePos = f->CachePos;
  EXPECT_EQ(ErrorOf([&] { Read(*f, 8); }), kBelowEnd);
  EXPECT_EQ(f->Position, 5);
  EXPECT_EQ(f->CachePos, cachePos);
  EXPECT_EQ(Read(*f, 7), Slice(data, 5, 7));
}

TEST_F(CachedFileTest, HeaderSmallerThanTheDataStopsThereWithoutError) {
  Bytes data = Noise(5000);
  WriteAll(Path("in.qx4"), Container(100, ZlibStream(data)));
  // A damaged checksum far behind the header's count is never met.
  Bytes file = ReadAll(Path("in.qx4"));
  file.back() ^= 0xff;
  WriteAll(Path("in.qx4"), file);
  TLargeCachedFile f(64);
  f.OpenRead(Path("in.qx4"), 0);
  Bytes got;
  for (int i = 0; i < 4; ++i) {
    Bytes part = Read(f, 25);
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, Slice(data, 0, 100));
  EXPECT_EQ(ErrorOf([&] { Read(f, 1); }), kBelowEnd);
  // The owner may raise the limit: the stream goes on where it stopped, nothing lost.
  f.Size = 200;
  EXPECT_EQ(Read(f, 50), Slice(data, 100, 50));
}

// The data run out during a refill: the refill's bytes stay deliverable, and only a read that asks
// for more than remain fails.
TEST_F(CachedFileTest, DataEndingDuringARefillLoseNothing) {
  const Bytes data = Text(25);
  auto f = OpenContainer(data, 10, 100);
  EXPECT_EQ(Read(*f, 10), Slice(data, 0, 10));
  EXPECT_EQ(Read(*f, 10), Slice(data, 10, 10));
  EXPECT_EQ(ErrorOf([&] { Read(*f, 10); }), kBeyondEof);
  EXPECT_EQ(f->Position, 20);
  EXPECT_EQ(Read(*f, 3), Slice(data, 20, 3));
  EXPECT_EQ(ErrorOf([&] { Read(*f, 3); }), kBeyondEof);
  EXPECT_EQ(Read(*f, 2), Slice(data, 23, 2));
  EXPECT_EQ(ErrorOf([&] { Read(*f, 1); }), kBeyondEof);
}

TEST_F(CachedFileTest, BytesAfterTheEndOfTheStreamEndTheData) {
  const Bytes data = Text(30);
  Bytes stream = ZlibStream(data);
  const Bytes trailing = Noise(50);
  stream.insert(stream.end(), trailing.begin(), trailing.end());
  WriteAll(Path("in.qx4"), Container(1000, stream));
  TLargeCachedFile f(16);
  f.OpenRead(Path("in.qx4"), 0);
  Bytes got;
  for (;;) {
    std::uint8_t b;
    try {
      f.ReadBuffer(&b, 1);
    } catch (const EndOfDataError& e) {
      EXPECT_STREQ(e.what(), kBeyondEof);
      break;
    }
    got.push_back(b);
    ASSERT_LE(got.size(), data.size());
  }
  EXPECT_EQ(got, data);
}

TEST_F(CachedFileTest, SmallContainers) {
  struct Case {
    Bytes file;
    std::int64_t size;
  };
  const Case cases[] = {
      {{}, 0},                        // empty: Size stays 0
      {{0x05, 0x01, 0x00}, 0x0105},   // the bytes present are the low-order bytes
      {{5, 0, 0, 0, 0, 0, 0, 0}, 5},  // a header and no stream
  };
  for (const Case& c : cases) {
    WriteAll(Path("small"), c.file);
    TLargeCachedFile f(16);
    f.OpenRead(Path("small"), 0);
    EXPECT_EQ(f.Size, c.size) << c.file.size();
    EXPECT_EQ(Read(f, 0), Bytes{});
    EXPECT_EQ(ErrorOf([&] { Read(f, 1); }), c.size > 0 ? kBeyondEof : kBelowEnd) << c.file.size();
  }
}

TEST_F(CachedFileTest, DamagedStreamsRaiseTheInflateError) {
  const Bytes data = Text(3000);
  Bytes badData = ZlibStream(data);
  badData[badData.size() / 2] ^= 0x55;
  Bytes badChecksum = ZlibStream(data);
  badChecksum.back() ^= 1;
  Bytes raw = ZlibStream(data);
  raw.erase(raw.begin(), raw.begin() + 2);  // raw deflate, no zlib header
  const Bytes gzip = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 1, 2, 3};
  const Bytes withDictionary = ZlibStreamWithDictionary(data, Text(100));
  const Bytes* streams[] = {&badData, &badChecksum, &raw, &gzip, &withDictionary};
  for (std::size_t i = 0; i < std::size(streams); ++i) {
    WriteAll(Path("bad.qx4"), Container(3000, *streams[i]));
    TLargeCachedFile f(4096);
    f.OpenRead(Path("bad.qx4"), 0);
    EXPECT_EQ(ErrorOf([&] { Read(f, 3000); }), kInflateError) << i;
  }
}

// A stored block whose Adler-32 begins exactly at the start of the second compressed block: the
// read that fetches the last byte reads that block too and checks the sum.
TEST_F(CachedFileTest, ChecksumInTheNextCompressedBlockIsChecked) {
  const Bytes data = Text(9);
  Bytes stream = StoredStream(data);
  ASSERT_EQ(stream.size(), 16u + 4u);
  for (bool damaged : {false, true}) {
    Bytes s = stream;
    if (damaged) s.back() ^= 1;
    WriteAll(Path("stored.qx4"), Container(9, s));
    TLargeCachedFile f(16);
    f.OpenRead(Path("stored.qx4"), 0);
    if (damaged) {
      EXPECT_EQ(ErrorOf([&] { Read(f, 9); }), kInflateError);
      EXPECT_EQ(f.Position, 0);
    } else {
      EXPECT_EQ(Read(f, 9), data);
    }
  }
}

// Damaged containers of every kind end in data or in one of the reader's own errors: never a crash,
// a hang or a foreign exception (the sanitizer build watches the memory).
TEST_F(CachedFileTest, RandomDamageEndsInDataOrAKnownError) {
  const Bytes data = Text(3000);
  const Bytes good = Container(3000, ZlibStream(data));
  const std::set<std::string> known = {kBeyondEof, kInflateError, kBelowEnd, "(no error)"};
  std::mt19937 random(42);
  for (int round = 0; round < 300; ++round) {
    Bytes file = good;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i)
      file[random() % file.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
    if (round % 3 == 0) file.resize(random() % file.size());
    WriteAll(Path("bad.qx4"), file);
    for (bool guess : {false, true}) {
      TLargeCachedFile f(64);
      f.InflateThreads = 1;  // on several threads: ParallelZipReaderTest.DamageAndCutsAroundThePlacesToCut
      f.OpenRead(Path("bad.qx4"), 0);
      f.Size = guess ? std::int64_t{1} << 40 : std::min<std::int64_t>(f.Size, 100000);
      const std::string outcome = ErrorOf([&] {
        std::uint8_t out[64];
        while (f.Position < std::min<std::int64_t>(f.Size, 100000))
          f.ReadBuffer(out, static_cast<std::uint32_t>(
                                std::min<std::int64_t>(1 + random() % 64, f.Size - f.Position)));
      });
      EXPECT_TRUE(known.count(outcome)) << outcome << " in round " << round;
    }
  }
}

TEST_F(CachedFileTest, AFileThatShrinksWhileOpenIsAnError) {
  const Bytes data = Noise(200);
  WriteAll(Path("in.qx4"), Container(200, ZlibStream(data, 0)));
  TLargeCachedFile f(64);
  f.OpenRead(Path("in.qx4"), 0);
  std::filesystem::resize_file(Path("in.qx4"), 40);
  EXPECT_EQ(ErrorOf([&] { Read(f, 64); }), "Short read in TLargeCachedFile.ReadBufferZip");
}

TEST_F(CachedFileTest, ReadFailureRows) {
  const Bytes data = Text(100);
  WriteAll(Path("in.qx4"), Container(100, ZlibStream(data)));
  {
    TLargeCachedFile f(16);
    os::seam::FailNth(Call::Read, 1, EIO);
    EXPECT_EQ(ErrorOf([&] { f.OpenRead(Path("in.qx4"), 0); }), SystemError(EIO));
    EXPECT_TRUE(f.Closed);
    EXPECT_EQ(f.Mode, ModeReadZip);
    f.Close();
  }
#ifdef __linux__
  // An open that fails after the file was opened (zlib's state, the header, the stream's header read
  // for other threads) holds nothing of it.
  const auto descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  for (const auto& [call, nth] :
       {std::pair{Call::Allocate, 1}, std::pair{Call::Read, 1}, std::pair{Call::Read, 2}}) {
    TLargeCachedFile f(16);
    f.InflateThreads = 2;
    const auto before = descriptors();
    os::seam::FailNth(call, nth, call == Call::Read ? EIO : 0);
    EXPECT_NE(ErrorOf([&] { f.OpenRead(Path("in.qx4"), 0); }), "(no error)")
        << static_cast<int>(call) << " " << nth;
    os::seam::Reset();
    EXPECT_EQ(descriptors(), before) << static_cast<int>(call) << " " << nth;
  }
#endif
  {
    TLargeCachedFile f(16);
    f.InflateThreads = 1;
    f.OpenRead(Path("in.qx4"), 0);
    os::seam::FailNth(Call::Read, 1, EIO);
    EXPECT_EQ(ErrorOf([&] { Read(f, 5); }), SystemError(EIO));
    EXPECT_EQ(f.Position, 0);
  }
  {
    TLargeCachedFile f(16);
    os::seam::FailNth(Call::Open, 1, EACCES);
    EXPECT_EQ(ErrorOf([&] { f.OpenRead(Path("in.qx4"), 0); }), SystemError(EACCES));
    EXPECT_EQ(f.Mode, ModeNone);
    EXPECT_TRUE(f.Closed);
  }
}

TEST_F(CachedFileTest, ModeRules) {
  {
    TLargeCachedFile f(10);
    f.Size = 100;  // New object: a refill needs a mode
    f.CachePos = 10;
    EXPECT_EQ(ErrorOf([&] { Read(f, 1); }), "Invalid file mode in TLargeCachedFile.ReadBuffer");
  }
  {
    TLargeCachedFile f(10);
    f.CreateNew(Path("w"));
    EXPECT_EQ(ErrorOf([&] { Read(f, 1); }), kBelowEnd);  // Position equals Size while writing
    f.WriteBuffer("abcde", 5);
    f.Size = 100;
    EXPECT_EQ(ErrorOf([&] { Read(f, 6); }),
              "TLargeCachedFile.ReadBuffer is not allowed for files opened for writing");
    f.Size = 5;
  }
}

// Bytes that no open file would take are refused, never accepted and lost; reads of a file that has been
// closed, or whose opening failed, never serve the bytes of the file before.
TEST_F(CachedFileTest, NothingIsReadOrWrittenWithoutAFileOpenForIt) {
  const Bytes data = Text(40);
  WriteAll(Path("in.qx4"), Container(40, ZlibStream(data)));
  const std::string notOpenForWriting = "File not open in TLargeCachedFile.WriteBuffer";
  const std::string readingOnly = "TLargeCachedFile.WriteBuffer is not allowed for files opened for reading";
  const std::string notOpenForReading = "File not open in TLargeCachedFile.ReadBuffer";
  const std::string nothingToVerify = "File not open in TLargeCachedFile.VerifyComplete";
  {
    // Never opened: nothing counts as complete.
    TLargeCachedFile f(4);
    EXPECT_EQ(ErrorOf([&] { f.WriteBuffer("ab", 2); }), "Invalid file mode in TLargeCachedFile.WriteBuffer");
    EXPECT_EQ(ErrorOf([&] { f.VerifyComplete(); }), nothingToVerify);
    // Nor after its first open failed.
    EXPECT_NE(ErrorOf([&] { f.OpenRead(Path("missing"), 0); }), "(no error)");
    EXPECT_EQ(ErrorOf([&] { f.ReadUpTo(nullptr, 1); }), notOpenForReading);
    EXPECT_EQ(ErrorOf([&] { f.VerifyComplete(); }), nothingToVerify);
  }
  {
    // A reader setting refused at a second open closes the first file, as an open that fails does.
    TLargeCachedFile f(16);
    f.OpenRead(Path("in.qx4"), 0);
    EXPECT_EQ(Read(f, 5), Slice(data, 0, 5));
    f.InflateThreads = 65;
    EXPECT_EQ(ErrorOf([&] { f.OpenRead(Path("in.qx4"), 0); }),
              "Invalid InflateThreads in TLargeCachedFile.OpenRead");
    EXPECT_TRUE(f.Closed);
    EXPECT_EQ(ErrorOf([&] { Read(f, 1); }), notOpenForReading);
    EXPECT_EQ(ErrorOf([&] { f.ReadUpTo(nullptr, 1); }), notOpenForReading);
    EXPECT_EQ(ErrorOf([&] { f.VerifyComplete(); }), nothingToVerify);
  }
  {
    TLargeCachedFile f(16);
    f.CreateNew(Path("w"));
    f.WriteBuffer("ab", 2);
    f.Close();
    EXPECT_EQ(ErrorOf([&] { f.WriteBuffer("cd", 2); }), notOpenForWriting);
    f.Close();
    EXPECT_EQ(ReadAll(Path("w")), (Bytes{'a', 'b'}));
  }
  {
    // A write into a read cache would overwrite bytes not yet read.
    TLargeCachedFile f(16);
    f.OpenRead(Path("in.qx4"), 0);
    EXPECT_EQ(Read(f, 5), Slice(data, 0, 5));
    EXPECT_EQ(ErrorOf([&] { f.WriteBuffer("xyz", 3); }), readingOnly);
    EXPECT_EQ(Read(f, 5), Slice(data, 5, 5));
    f.Close();
    EXPECT_EQ(ErrorOf([&] { Read(f, 1); }), "File not open in TLargeCachedFile.ReadBuffer");
    EXPECT_EQ(ErrorOf([&] { f.ReadUpTo(nullptr, 1); }), "File not open in TLargeCachedFile.ReadBuffer");
    // An open that fails leaves nothing of the file before readable.
    EXPECT_NE(ErrorOf([&] { f.OpenRead(Path("missing"), 0); }), "(no error)");
    EXPECT_EQ(ErrorOf([&] { Read(f, 1); }), "File not open in TLargeCachedFile.ReadBuffer");
  }
  {
    TLargeCachedFile f(16);
    f.OpenRead(Path("in.qx4"), 0);
    EXPECT_EQ(Read(f, 5), Slice(data, 0, 5));
    os::seam::FailNth(os::seam::Call::Open, 1, kSomeCode);
    EXPECT_EQ(ErrorOf([&] { f.OpenRead(Path("in.qx4"), 0); }), SystemError(kSomeCode));
    EXPECT_EQ(ErrorOf([&] { Read(f, 1); }), "File not open in TLargeCachedFile.ReadBuffer");
    EXPECT_EQ(ErrorOf([&] { f.WriteBuffer("ab", 2); }), readingOnly);
  }
}

TEST_F(CachedFileTest, PlainWritingGoesToDiskInWholeCaches) {
  TLargeCachedFile f(10);
  f.CreateNew(Path("w"));
  const Bytes data = Text(18);
  EXPECT_EQ(f.WriteBuffer(data.data(), 10), 10u);
  EXPECT_EQ(ReadAll(Path("w")).size(), 0u);  // a full cache is not written yet
  EXPECT_EQ(f.WriteBuffer(data.data() + 10, 1), 1u);
  EXPECT_EQ(ReadAll(Path("w")).size(), 10u);
  EXPECT_EQ(f.GetDiskSize(), 11);  // bytes accepted, whether on disk or not
  EXPECT_EQ(f.WriteBuffer(data.data() + 11, 0), 0u);
  EXPECT_EQ(f.WriteBuffer(data.data() + 11, 7), 7u);
  EXPECT_EQ(f.LargeFile->Position, 10);
  f.Close();
  EXPECT_EQ(ReadAll(Path("w")), data);
  EXPECT_EQ(f.GetDiskSize(), 18);
  EXPECT_EQ(f.LargeFile->Size, 18);
}

TEST_F(CachedFileTest, WritesThatDoNotFitAreNotToppedUp) {
  TLargeCachedFile f(10);
  f.CreateNew(Path("w"));
  const Bytes six = Text(6);
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    f.WriteBuffer(six.data(), 6);
    sizes.push_back(ReadAll(Path("w")).size());
  }
  f.Close();
  sizes.push_back(ReadAll(Path("w")).size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 6, 12, 18}));
  EXPECT_EQ(ErrorOf([&] { f.WriteBuffer(six.data(), 11); }),
            "Write size exceeds cache size in TLargeCachedFile.WriteBuffer");
}

TEST_F(CachedFileTest, CloseWritesOnceAndOnlyWhatTheCacheHolds) {
  {
    TLargeCachedFile f(10);
    f.CreateNew(Path("empty"));
    os::seam::FailNth(Call::Write, 1, EIO);  // an empty cache makes no write
    f.Close();
    EXPECT_TRUE(f.Closed);
  }
  os::seam::Reset();
  {
    auto f = std::make_unique<TLargeCachedFile>(10);
    f->CreateNew(Path("w"));
    f->WriteBuffer("abc", 3);
    f->Close();
    os::seam::FailNth(Call::Write, 1, EIO);  // neither a second Close nor Destroy writes
    f->Close();
    f.reset();
    EXPECT_EQ(ReadAll(Path("w")), (Bytes{'a', 'b', 'c'}));
  }
}

TEST_F(CachedFileTest, AfterAFailedWriteCloseOnlyReleasesTheFile) {
  // The first failure is the one the user sees: closing writes nothing more and raises nothing else
  // (compressing into a buffer that could not be written would report a deflate error instead).
  struct Case {
    const char* name;
    bool compressed;
    Bytes left;  // what the file holds afterwards
  };
  const Case cases[] = {{"plain", false, {}}, {"compressed", true, Container(kIncompleteMarker, {})}};
  for (const Case& c : cases) {
    TLargeCachedFile f(4);
    if (c.compressed)
      f.CreateNewZip(Path("w"), 0);
    else
      f.CreateNew(Path("w"));
    os::seam::FailNth(Call::Write, 1, ENOSPC);
    std::string error = "(no error)";
    // deflate keeps up to 64 KiB of stored data before its first output.
    for (int i = 0; i < 100000 && error == "(no error)"; ++i)
      error = ErrorOf([&] { f.WriteBuffer("abcd", 4); });
    EXPECT_EQ(error, SystemError(ENOSPC)) << c.name;
    os::seam::FailNth(Call::Write, 1, EIO);  // any further write would show as this
    EXPECT_EQ(ErrorOf([&] { f.Close(); }), "(no error)") << c.name;
    EXPECT_TRUE(f.Closed) << c.name;
    EXPECT_EQ(f.LargeFile->Handle, os::kNoFile) << c.name;
    EXPECT_EQ(ReadAll(Path("w")), c.left) << c.name;
    os::seam::Reset();
  }
}

TEST_F(CachedFileTest, AFailedCloseOfAWrittenFileIsRaised) {
  // Some file systems report a failed write only when the file is closed.
  struct Case {
    const char* name;
    void (*open)(TLargeCachedFile& f, const std::string& path);
    bool raises;
  };
  const Case cases[] = {
      {"plain writing", [](TLargeCachedFile& f, const std::string& p) { f.CreateNew(p); }, true},
      {"compressed writing", [](TLargeCachedFile& f, const std::string& p) { f.CreateNewZip(p); }, true},
      {"compressed reading", [](TLargeCachedFile& f, const std::string& p) { f.OpenRead(p, 0); }, false},
  };
  for (const Case& c : cases) {
    WriteAll(Path("f"), Container(3, ZlibStream(Text(3))));
    TLargeCachedFile f(8);
    c.open(f, Path("f"));
    if (c.raises) f.WriteBuffer("abc", 3);
    os::seam::FailNth(Call::Close, 1, kOtherCode);
    EXPECT_EQ(ErrorOf([&] { f.Close(); }), c.raises ? SystemError(kOtherCode) : "(no error)") << c.name;
    // The handle is gone either way, and nothing is written twice.
    EXPECT_TRUE(f.Closed) << c.name;
    EXPECT_EQ(f.LargeFile->Handle, os::kNoFile) << c.name;
    EXPECT_EQ(ErrorOf([&] { f.Close(); }), "(no error)") << c.name;
    os::seam::Reset();
  }
}

TEST_F(CachedFileTest, FailingLastWriteLeavesTheFileOpenAndDestroyWritesNothingMore) {
  auto f = std::make_unique<TLargeCachedFile>(8);
  f->CreateNew(Path("w"));
  f->WriteBuffer("abc", 3);
  os::seam::FailNth(Call::Write, 1, ENOSPC);
  EXPECT_EQ(ErrorOf([&] { f->Close(); }), SystemError(ENOSPC));
  EXPECT_FALSE(f->Closed);
  EXPECT_NE(f->LargeFile->Handle, os::kNoFile);
  f.reset();
  EXPECT_TRUE(ReadAll(Path("w")).empty());
}

}  // namespace

// Compressed writing, and plain reading: the two modes that the commands' packer opens.
namespace {

class CompressedWriteTest : public FileTest {
 protected:
  // Writes `data` through an object in ModeWriteZip in chunks of the given sizes, in turn.
  void Pack(const Bytes& data, std::uint32_t cache, std::vector<std::uint32_t> chunks, int level = 6) {
    TLargeCachedFile f(cache);
    f.CreateNewZip(Path("c.qx4"), level);
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
      const std::uint32_t n =
          std::min<std::uint32_t>(chunks[i % chunks.size()], static_cast<std::uint32_t>(data.size() - at));
      ASSERT_EQ(f.WriteBuffer(data.data() + at, n), n);
      at += n;
    }
    f.Close();
    const auto onDisk = static_cast<std::int64_t>(ReadAll(Path("c.qx4")).size());
    EXPECT_EQ(f.GetDiskSize(), onDisk);
    EXPECT_EQ(f.LargeFile->Position, onDisk);  // left at its end
    EXPECT_EQ(f.LargeFile->Size, onDisk);
    EXPECT_EQ(f.Size, static_cast<std::int64_t>(data.size()));
  }
};

TEST_F(CompressedWriteTest, RoundTripsThroughTheReaderAtTheSizesThatMatter) {
  constexpr std::uint32_t kCache = 64;
  for (std::size_t n : {0, 1, 8, 63, 64, 65, 5 * 64 + 3, 20000}) {
    for (bool compressible : {true, false}) {
      const Bytes data = compressible ? Text(n) : Noise(n, static_cast<std::uint32_t>(n));
      Pack(data, kCache, {kCache, 1, 7, kCache - 1});
      const Bytes file = ReadAll(Path("c.qx4"));
      // The header holds the exact size, and the stream is the one zlib makes of the whole data in one
      // go: the cache's block boundaries leave no mark in it.
      EXPECT_EQ(file, Container(static_cast<std::int64_t>(n), ZlibStream(data))) << n << compressible;
      TLargeCachedFile reader(kCache);
      reader.OpenRead(Path("c.qx4"), 0);
      Bytes back(n);
      for (std::size_t at = 0; at < n; at += kCache) {
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(kCache, n - at));
        reader.ReadBuffer(back.data() + at, count);
      }
      EXPECT_EQ(back, data) << n << compressible;
    }
  }
}

TEST_F(CompressedWriteTest, AnEmptyFileIsAHeaderOfZeroAndAnEmptyStream) {
  Pack({}, 16, {16});
  EXPECT_EQ(ReadAll(Path("c.qx4")),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
}

// Whether the stream ends exactly as ZipBuffer fills up, or the last full buffer leaves nothing
// behind, the container comes out whole, with compressed data in whole buffers only.
TEST_F(CompressedWriteTest, StreamsThatEndExactlyAtABufferBoundary) {
  constexpr std::uint32_t kCache = 32;
  int found = 0;
  for (std::size_t n = 1; n < 400 && found < 3; ++n) {
    const Bytes data = Noise(n, 7);
    Pack(data, kCache, {kCache});
    const Bytes file = ReadAll(Path("c.qx4"));
    if ((file.size() - 8) % kCache != 0) continue;
    ++found;
    EXPECT_EQ(file, Container(static_cast<std::int64_t>(n), ZlibStream(data))) << n;
  }
  EXPECT_EQ(found, 3);
}

TEST_F(CompressedWriteTest, LevelsFrom0To9) {
  const Bytes data = Text(5000);
  for (int level : {0, 1, 9}) {
    Pack(data, 256, {256}, level);
    EXPECT_EQ(ReadAll(Path("c.qx4")), Container(5000, ZlibStream(data, level))) << level;
  }
  TLargeCachedFile f(16);
  EXPECT_EQ(ErrorOf([&] { f.CreateNewZip(Path("x"), 10); }),
            "Invalid compression level in TLargeCachedFile.CreateNewZip");
  EXPECT_FALSE(std::filesystem::exists(Path("x")));
}

TEST_F(CompressedWriteTest, APreparedStreamLeavesCreateNewZipNothingToAllocate) {
  // The packer takes its deflate stream before it deletes an older output: CreateNewZip at the prepared
  // level then needs no memory at all, and one at another level takes a stream of its own.
  const Bytes data = Text(5000);
  for (const int level : {1, 9}) {
    TLargeCachedFile f(8192);
    f.PrepareZip(9);
    os::seam::FailNth(Call::Allocate, 1, 0);
    const std::string failure = ErrorOf([&] { f.CreateNewZip(Path("c.qx4"), level); });
    os::seam::Reset();
    if (level != 9) {
      EXPECT_EQ(failure, "Out of memory");
      f.CreateNewZip(Path("c.qx4"), level);
    } else {
      EXPECT_EQ(failure, "(no error)");
    }
    f.WriteBuffer(data.data(), static_cast<std::uint32_t>(data.size()));
    f.Close();
    EXPECT_EQ(ReadAll(Path("c.qx4")), Container(5000, ZlibStream(data, level))) << level;
  }
  // Prepared and never used: the stream goes with the object (the sanitizers' leak check).
  TLargeCachedFile unused(16);
  unused.PrepareZip(6);
  EXPECT_EQ(ErrorOf([&] { unused.PrepareZip(10); }),
            "Invalid compression level in TLargeCachedFile.CreateNewZip");
}

TEST_F(CompressedWriteTest, CreateNewZipReplacesTheOlderFileWithAnUnfinishedContainer) {
  WriteAll(Path("c.qx4"), Text(3));
  TLargeCachedFile f(16);
  f.CreateNewZip(Path("c.qx4"));
  // A header that no stream can satisfy stands until the container is done.
  EXPECT_EQ(ReadAll(Path("c.qx4")), Container(kIncompleteMarker, {}));
  EXPECT_EQ(f.GetDiskSize(), 8);
  f.WriteBuffer("abc", 3);
  f.Close();
  const Bytes packed = ReadAll(Path("c.qx4"));
  EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 8), Container(3, {}));
  EXPECT_EQ(f.GetDiskSize(), static_cast<std::int64_t>(packed.size()));
}

TEST_F(CompressedWriteTest, TheHeaderClaimsCompletenessOnlyOnceTheStreamIsWritten) {
  const Bytes data = Noise(5000);
  struct Case {
    const char* name;
    void (*end)(TLargeCachedFile& f);
    std::int64_t header;
  };
  const Case cases[] = {
      {"closed", [](TLargeCachedFile& f) { f.Close(); }, 5000},
      {"abandoned after an error elsewhere", [](TLargeCachedFile& f) { f.Abandon(); }, kIncompleteMarker},
      {"destroyed after a failed block write",
       [](TLargeCachedFile& f) {
         os::seam::FailNth(Call::Write, 1, ENOSPC);
         const Bytes noise = Noise(64 * 2000);  // enough for deflate to give output
         EXPECT_EQ(ErrorOf([&] {
                     for (std::size_t at = 0; at < noise.size(); at += 64)
                       f.WriteBuffer(noise.data() + at, 64);
                   }),
                   SystemError(ENOSPC));
       },
       kIncompleteMarker},
  };
  for (const Case& c : cases) {
    {
      TLargeCachedFile f(64);
      f.CreateNewZip(Path("c.qx4"), 0);
      for (std::size_t at = 0; at < data.size(); at += 50) f.WriteBuffer(data.data() + at, 50);
      c.end(f);
    }
    const Bytes packed = ReadAll(Path("c.qx4"));
    ASSERT_GE(packed.size(), 8u) << c.name;
    EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 8), Container(c.header, {})) << c.name;
    os::seam::Reset();
  }
}

TEST_F(CompressedWriteTest, FailingBlockWrite) {
  TLargeCachedFile f(16);
  f.CreateNewZip(Path("c.qx4"), 1);
  const Bytes data = Noise(16 * 10000);
  os::seam::FailNth(Call::Write, 1, ENOSPC);  // the first full buffer of compressed data
  std::string error = "(no error)";
  for (int i = 0; i < 10000 && error == "(no error)"; ++i)
    error = ErrorOf([&] { f.WriteBuffer(data.data() + 16 * i, 16); });
  EXPECT_EQ(error, SystemError(ENOSPC));
  EXPECT_EQ(f.DiskSize, 8);  // the failed block is not counted
  EXPECT_EQ(f.CachePos, 16u);
}

TEST_F(CompressedWriteTest, FailuresWhileFinishing) {
  struct Case {
    const char* name;
    Call call;
    std::uint32_t nth;  // counted from Close
  };
  const Case cases[] = {{"seek to the header", Call::Seek, 1},
                        {"header write", Call::Write, 2},
                        {"seek back to the end", Call::Seek, 2}};
  for (const Case& c : cases) {
    auto f = std::make_unique<TLargeCachedFile>(4096);
    f->CreateNewZip(Path("c.qx4"));
    f->WriteBuffer("some data", 9);
    os::seam::FailNth(c.call, c.nth, EIO);
    EXPECT_EQ(ErrorOf([&] { f->Close(); }), SystemError(EIO)) << c.name;
    EXPECT_FALSE(f->Closed) << c.name;
    f.reset();  // writes nothing more
    os::seam::Reset();
  }
}

// A file that takes every write at its end (opened to append where the system did not show it when the
// container was created) gets no true header after its data: Close raises, and the container keeps its
// incomplete header.
TEST_F(CompressedWriteTest, AHeaderThatCannotLandInItsPlaceIsAnError) {
  TLargeCachedFile f(4096);
  f.CreateNewZip(Path("c.qx4"));
  f.WriteBuffer("some data", 9);
  os::Close(f.LargeFile->Handle);
  f.LargeFile->Handle = OpenToAppend(Path("c.qx4"));
  EXPECT_EQ(ErrorOf([&] { f.Close(); }),
            "Header could not be written in place in TLargeCachedFile.FinishZip");
  f.Abandon();
  const Bytes packed = ReadAll(Path("c.qx4"));
  ASSERT_GE(packed.size(), 8u);
  EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 8), Container(kIncompleteMarker, {}));
}

TEST_F(CompressedWriteTest, ADeflateFailureIsReportedNeverFinishedAsAContainer) {
  for (bool pending : {false, true}) {
    TLargeCachedFile f(64);
    f.CreateNewZip(Path("c.qx4"));
    if (pending) f.WriteBuffer("abc", 3);
    deflateEnd(&f.ZStream);  // zlib now refuses the stream
    EXPECT_EQ(ErrorOf([&] { f.Close(); }), pending ? "Deflate error in TLargeCachedFile.WriteBufferZip"
                                                   : "Deflate error in TLargeCachedFile.FinishZip");
    EXPECT_EQ(ReadAll(Path("c.qx4")), Container(kIncompleteMarker, {}));  // no true header, no data
  }
}

TEST_F(CompressedWriteTest, PlainReading) {
  const Bytes data = Noise(100);
  WriteAll(Path("plain"), data);
  TLargeCachedFile f(16);
  f.OpenReadPlain(Path("plain"), 0);
  EXPECT_EQ(f.Mode, ModeRead);
  EXPECT_EQ(std::tuple(f.Size, f.Position, f.CachePos, f.Closed), std::tuple(100, 0, 16u, false));
  EXPECT_EQ(f.GetDiskSize(), 100);
  Bytes back(100);
  for (std::uint32_t at = 0; at < 100; at += 10) f.ReadBuffer(back.data() + at, 10);
  EXPECT_EQ(back, data);
  EXPECT_EQ(ErrorOf([&] { f.ReadBuffer(back.data(), 1); }), kBelowEnd);

  // A plain file is read to its end: one that shrinks ends early, and only a read past that end fails.
  TLargeCachedFile shrinking(16);
  shrinking.OpenReadPlain(Path("plain"), 0);
  std::filesystem::resize_file(Path("plain"), 10);
  EXPECT_EQ(ErrorOf([&] { shrinking.ReadBuffer(back.data(), 16); }),
            "Read beyond EOF in TLargeCachedFile.ReadBuffer");
  EXPECT_EQ(shrinking.ReadUpTo(back.data(), 16), 10u);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 10), Bytes(data.begin(), data.begin() + 10));
  EXPECT_EQ(shrinking.ReadUpTo(back.data(), 16), 0u);

  TLargeCachedFile failing(16);
  failing.OpenReadPlain(Path("plain"), 0);
  os::seam::FailNth(Call::Read, 1, EIO);
  EXPECT_EQ(ErrorOf([&] { failing.ReadBuffer(back.data(), 1); }), SystemError(EIO));
}

// The two bytes that begin a container's stream, judged as zlib judges them, for every pair: zlib's
// inflate refuses the header ("incorrect header check", "unknown compression method", "invalid window
// size") or asks for a preset dictionary exactly where the container's rule refuses it.
TEST(ContainerFormat, TheStreamHeaderIsJudgedAsZlibJudgesIt) {
  int accepted = 0;
  for (int cmf = 0; cmf < 256; ++cmf) {
    for (int flg = 0; flg < 256; ++flg) {
      // The header, a dictionary's identifier (where one is asked for), then an empty final stored block.
      std::uint8_t in[] = {
          static_cast<std::uint8_t>(cmf), static_cast<std::uint8_t>(flg), 0, 0, 0, 0, 1, 0, 0, 0xff, 0xff};
      std::uint8_t out[1];
      z_stream z{};
      ASSERT_EQ(inflateInit(&z), Z_OK);
      z.next_in = in;
      z.avail_in = sizeof in;
      z.next_out = out;
      z.avail_out = sizeof out;
      const int r = inflate(&z, Z_NO_FLUSH);
      const std::string msg = z.msg != nullptr ? z.msg : "";
      inflateEnd(&z);
      const bool zlibTakes = r != Z_NEED_DICT && msg != "incorrect header check" &&
                             msg != "unknown compression method" && msg != "invalid window size";
      EXPECT_EQ(container::ZlibHeaderAccepted(static_cast<std::uint8_t>(cmf), static_cast<std::uint8_t>(flg)),
                zlibTakes)
          << cmf << " " << flg;
      accepted += zlibTakes;
    }
  }
  EXPECT_GT(accepted, 0);
}

// Whether the stream begins with a zlib header is told before any read, and the reads after it deliver
// every byte, with either engine (on several threads: ParallelZipReaderTest).
TEST_F(CachedFileTest, TheStreamHeaderIsLookedAtWithoutDeliveringAnything) {
  const Bytes data = Text(300000);
  for (const bool fast : {true, false}) {
    WriteAll(Path("in.qx4"), Container(static_cast<std::int64_t>(data.size()), ZlibStream(data)));
    TLargeCachedFile f(64 * 1024);
    f.AllowFastInflate = fast;
    f.InflateThreads = 1;
    f.OpenRead(Path("in.qx4"), 0);
    EXPECT_TRUE(f.StreamHeaderAccepted());
    Bytes back;
    for (std::int64_t left = f.Size; left > 0;) {
      const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(left, 50000));
      const Bytes b = Read(f, n);
      back.insert(back.end(), b.begin(), b.end());
      left -= n;
    }
    EXPECT_EQ(back, data) << fast;
    f.VerifyComplete();
  }
  struct Case {
    const char* name;
    Bytes content;
    std::string outcome;
  };
  const Case cases[] = {
      {"text behind the header", Container(100, Text(100)), "refused"},
      {"a preset dictionary", Container(100, ZlibStreamWithDictionary(Text(100), Text(50))), "refused"},
      {"a 512-byte window", Container(100, ZlibStreamWith(Text(100), 6, 9)), "accepted"},
      {"no stream at all", Container(0, {}), kBeyondEof},
      {"one byte of it", Container(0, {0x78}), kBeyondEof}};
  for (const Case& c : cases) {
    WriteAll(Path("in.qx4"), c.content);
    TLargeCachedFile f(64);
    f.OpenRead(Path("in.qx4"), 0);
    EXPECT_EQ(ErrorOf([&] {
                if (!f.StreamHeaderAccepted()) throw Error("refused");
                throw Error("accepted");
              }),
              c.outcome)
        << c.name;
  }
}

// Flush writes what the cache holds now, so that its failure is raised there; after a failure, nothing
// more is written.
TEST_F(CachedFileTest, FlushWritesTheCacheNowAndAFailureIsRaisedThere) {
  TLargeCachedFile f(64);
  f.CreateNew(Path("out"));
  f.WriteBuffer(Text(10).data(), 10);
  f.Flush();
  EXPECT_EQ(ReadAll(Path("out")), Text(10));
  f.Flush();  // nothing more to write
  EXPECT_EQ(ReadAll(Path("out")), Text(10));
  f.WriteBuffer(Noise(5).data(), 5);
  os::seam::StartCounting();
  os::seam::FailNth(Call::Write, 1, ENOSPC);
  EXPECT_EQ(ErrorOf([&] { f.Flush(); }), SystemError(ENOSPC));
  f.Close();
  EXPECT_EQ(os::seam::Calls(Call::Write), 1u);
  EXPECT_EQ(ReadAll(Path("out")), Text(10));
}

// Settings that the reader cannot use are refused where they are taken, by name: a part size of 0
// would read nothing per pass and never end, one near 2 GiB overflow the slots' sizes.
TEST_F(CachedFileTest, ReaderSettingsItCannotUseAreRefused) {
  // A header and no stream: too short for another thread to read any of it, so that the settings
  // taken start no thread.
  WriteAll(Path("in.qx4"), Container(0, {}));
  struct Case {
    const char* name;
    std::function<void(TLargeCachedFile&)> set;
    std::string error;
  };
  const std::string part = "Invalid InflatePartSize in TLargeCachedFile.OpenRead",
                    threads = "Invalid InflateThreads in TLargeCachedFile.OpenRead",
                    interval = "Invalid AccessPointInterval in TLargeCachedFile.OpenRead";
  const Case cases[] = {
      {"part size 0", [](TLargeCachedFile& f) { f.InflatePartSize = 0; }, part},
      {"part size 63", [](TLargeCachedFile& f) { f.InflatePartSize = 63; }, part},
      {"part size 1.9 G", [](TLargeCachedFile& f) { f.InflatePartSize = 1900000000; }, part},
      {"part size past the largest",
       [](TLargeCachedFile& f) { f.InflatePartSize = TInflateOptions::kLargestPartSize + 1; }, part},
      {"65 threads", [](TLargeCachedFile& f) { f.InflateThreads = 65; }, threads},
      {"interval 0", [](TLargeCachedFile& f) { f.AccessPointInterval = 0; }, interval},
      {"a negative interval", [](TLargeCachedFile& f) { f.AccessPointInterval = -8; }, interval},
      {"the smallest part size", [](TLargeCachedFile& f) { f.InflatePartSize = 64; }, "(no error)"},
      {"64 threads", [](TLargeCachedFile& f) { f.InflateThreads = 64; }, "(no error)"},
      {"interval 1", [](TLargeCachedFile& f) { f.AccessPointInterval = 1; }, "(no error)"}};
  for (const Case& c : cases) {
    TLargeCachedFile f(64);
    c.set(f);
    EXPECT_EQ(ErrorOf([&] { f.OpenRead(Path("in.qx4"), 0); }), c.error) << c.name;
    EXPECT_EQ(f.Closed, c.error != "(no error)") << c.name;
  }
}

}  // namespace
