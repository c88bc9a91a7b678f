#include "libLargeCachedFile.h"

#include <cerrno>
#include <cstring>
#include <numeric>

#include "test_support.h"

namespace {

using Call = os::seam::Call;

constexpr const char* kBeyondEof = "Read beyond EOF in TLargeCachedFile.ReadBufferZip";
constexpr const char* kInflateError = "Inflate error in TLargeCachedFile.ReadBufferZip";
constexpr const char* kBelowEnd = "Read below file end in TLargeCachedFile.ReadBuffer";

std::string SystemError(int code) { return "System Error.  Code: " + std::to_string(code) + ".\r\n" + std::strerror(code); }

class CachedFileTest : public FileTest {
 protected:
  // A container of `data` with the given header, opened for reading with a cache of `cache` bytes.
  std::unique_ptr<TLargeCachedFile> OpenContainer(const Bytes& data, std::uint32_t cache, std::int64_t header) {
    WriteAll(Path("in.qx4"), Container(header, ZlibStream(data)));
    auto f = std::make_unique<TLargeCachedFile>(cache);
    f->OpenRead(Path("in.qx4"), 0);
    return f;
  }
  Bytes Read(TLargeCachedFile& f, std::uint32_t n) {
    Bytes b(n);
    EXPECT_EQ(f.ReadBuffer(b.data(), n), n);
    return b;
  }
};

Bytes Slice(const Bytes& b, std::size_t from, std::size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

TEST_F(CachedFileTest, ZeroCacheIsRefused) {
  EXPECT_EQ(ErrorOf([] { TLargeCachedFile f(0); }), "Zero cache not allowed in TLargeCachedFile.Create");
}

TEST_F(CachedFileTest, NewObjectIsClosedInModeNone) {
  TLargeCachedFile f(16);
  EXPECT_TRUE(f.Closed);
  EXPECT_EQ(f.Mode, ModeNone);
  EXPECT_EQ(f.CacheSize, 16u);
  EXPECT_EQ(ErrorOf([&] { f.GetDiskSize(); }), "Invalid file mode in TLargeCachedFile.GetDiskSize");
  f.Close();  // touches no file
}

TEST_F(CachedFileTest, OpenReadTakesTheHeaderAndTheSizeOnDisk) {
  const Bytes data = Text(1000);
  auto f = OpenContainer(data, 64, 1000);
  EXPECT_EQ(f->Size, 1000);
  EXPECT_EQ(f->Position, 0);
  EXPECT_EQ(f->CachePos, 64u);
  EXPECT_EQ(f->ZipPos, 8);
  EXPECT_EQ(f->Mode, ModeReadZip);
  EXPECT_FALSE(f->Closed);
  const auto onDisk = static_cast<std::int64_t>(ReadAll(Path("in.qx4")).size());
  EXPECT_EQ(f->GetDiskSize(), onDisk);
  f->Close();
  EXPECT_EQ(f->GetDiskSize(), onDisk);
  EXPECT_TRUE(f->Closed);
  EXPECT_EQ(f->Mode, ModeReadZip);
}

// A cache of 10 bytes and 25 bytes of data: reads of 6, 6, 6, 6 and 1 deliver everything in order;
// reads two to four keep 4 unread bytes, the fourth refill asks for only 3 bytes (placed so that they
// end at the end of the cache), and the fifth read is served from the cache.
TEST_F(CachedFileTest, MixedReadsNearTheEnd) {
  const Bytes data = Text(25);
  auto f = OpenContainer(data, 10, 25);
  const std::uint32_t counts[] = {6, 6, 6, 6, 1};
  const std::uint32_t cachePosAfter[] = {6, 6, 6, 9, 10};
  std::size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Read(*f, counts[i]), Slice(data, at, counts[i])) << "read " << i + 1;
    at += counts[i];
    EXPECT_EQ(f->CachePos, cachePosAfter[i]) << "read " << i + 1;
    EXPECT_EQ(f->Position, static_cast<std::int64_t>(at));
  }
  EXPECT_EQ(ErrorOf([&] { Read(*f, 1); }), kBelowEnd);
}

TEST_F(CachedFileTest, OneByteReadsRefillAtTheFirstByteAndEveryCacheful) {
  const Bytes data = Text(40);
  auto f = OpenContainer(data, 10, 40);
  for (std::size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(Read(*f, 1)[0], data[i]);
    EXPECT_EQ(f->CachePos, i % 10 + 1) << i;  // CachePos falls back to 1 right after each refill
  }
}

TEST_F(CachedFileTest, FirstReadFillsTheSmallerOfCacheAndSize) {
  const Bytes data = Text(30);
  auto f = OpenContainer(data, 64, 30);
  EXPECT_EQ(Read(*f, 1), Slice(data, 0, 1));
  // Everything was inflated by the first refill: the rest comes from the cache even if the file
  // could no longer be read.
  os::seam::FailNth(Call::ReadFile, 1, EIO);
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
      {{}, 0},                                   // empty: Size stays 0
      {{0x05, 0x01, 0x00}, 0x0105},              // the bytes present are the low-order bytes
      {{5, 0, 0, 0, 0, 0, 0, 0}, 5},             // a header and no stream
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
    os::seam::FailNth(Call::ReadFile, 1, EIO);
    EXPECT_EQ(ErrorOf([&] { f.OpenRead(Path("in.qx4"), 0); }), SystemError(EIO));
    EXPECT_TRUE(f.Closed);
    EXPECT_EQ(f.Mode, ModeReadZip);
    f.Close();
  }
  {
    TLargeCachedFile f(16);
    f.OpenRead(Path("in.qx4"), 0);
    os::seam::FailNth(Call::ReadFile, 1, EIO);
    EXPECT_EQ(ErrorOf([&] { Read(f, 5); }), SystemError(EIO));
    EXPECT_EQ(f.Position, 0);
  }
  {
    TLargeCachedFile f(16);
    os::seam::FailNth(Call::CreateFile, 1, EACCES);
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
  {
    TLargeCachedFile f(4);
    EXPECT_EQ(f.WriteBuffer("ab", 2), 2u);  // fits: only copied
    EXPECT_EQ(ErrorOf([&] { f.WriteBuffer("abc", 3); }), "Invalid file mode in TLargeCachedFile.FlushCache");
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
    os::seam::FailNth(Call::WriteFile, 1, EIO);  // an empty cache makes no write
    f.Close();
    EXPECT_TRUE(f.Closed);
  }
  os::seam::Reset();
  {
    auto f = std::make_unique<TLargeCachedFile>(10);
    f->CreateNew(Path("w"));
    f->WriteBuffer("abc", 3);
    f->Close();
    os::seam::FailNth(Call::WriteFile, 1, EIO);  // neither a second Close nor Destroy writes
    f->Close();
    f.reset();
    EXPECT_EQ(ReadAll(Path("w")), (Bytes{'a', 'b', 'c'}));
  }
}

TEST_F(CachedFileTest, FailingCacheWriteKeepsTheBytesForALaterClose) {
  TLargeCachedFile f(4);
  f.CreateNew(Path("w"));
  f.WriteBuffer("abcd", 4);
  os::seam::FailNth(Call::WriteFile, 1, ENOSPC);
  EXPECT_EQ(ErrorOf([&] { f.WriteBuffer("e", 1); }), SystemError(ENOSPC));
  EXPECT_EQ(std::tuple(f.CachePos, f.Position, f.Size), std::tuple(4u, 4, 4));
  f.Close();
  EXPECT_EQ(ReadAll(Path("w")), (Bytes{'a', 'b', 'c', 'd'}));
}

TEST_F(CachedFileTest, FailingLastWriteLeavesTheFileOpenAndDestroyWritesNothingMore) {
  auto f = std::make_unique<TLargeCachedFile>(8);
  f->CreateNew(Path("w"));
  f->WriteBuffer("abc", 3);
  os::seam::FailNth(Call::WriteFile, 1, ENOSPC);
  EXPECT_EQ(ErrorOf([&] { f->Close(); }), SystemError(ENOSPC));
  EXPECT_FALSE(f->Closed);
  EXPECT_NE(f->LargeFile->Handle, os::kNoFile);
  f.reset();
  EXPECT_TRUE(ReadAll(Path("w")).empty());
}

}  // namespace
