// Files beyond 2 GiB and 4 GiB, made cheaply as sparse files: every 64-bit count that passes through
// a 32-bit system interface (positions, sizes, the offsets of compressed reads) is tried on both sides
// of 2^31 and 2^32.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "libLargeCachedFile.h"
#include "test_support.h"

namespace {

constexpr std::int64_t k2G = std::int64_t{1} << 31, k4G = std::int64_t{1} << 32;

// Writes bytes at chosen offsets of a new file through the platform layer, which leaves holes
// between them.
class SparseWriter {
 public:
  explicit SparseWriter(const std::string& path) {
    EXPECT_EQ(os::Open(path, os::kGenericWrite, 0, os::kCreateNew, 0, &h_), os::kOk);
  }
  ~SparseWriter() { EXPECT_EQ(os::Close(h_), os::kOk); }
  SparseWriter(const SparseWriter&) = delete;
  SparseWriter& operator=(const SparseWriter&) = delete;

  void At(std::int64_t offset, const Bytes& bytes) {
    std::int64_t at = 0;
    std::uint32_t done = 0;
    ASSERT_EQ(os::Seek(h_, offset, &at), os::kOk);
    ASSERT_EQ(os::Write(h_, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done), os::kOk);
  }

 private:
  os::Handle h_ = os::kNoFile;
};

class LargeFilesTest : public FileTest {};

TEST_F(LargeFilesTest, OpenSeekAndSizeAcrossTwoAndFourGiB) {
  const std::int64_t offsets[] = {k2G - 1, k2G, k2G + 1, k4G - 1, k4G, k4G + 1, 5 * k4G / 4};
  {
    SparseWriter sparse(Path("sparse"));
    for (std::int64_t offset : offsets) sparse.At(offset, {static_cast<std::uint8_t>(offset % 251)});
  }
  const std::int64_t size = 5 * k4G / 4 + 1;
  ASSERT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(Path("sparse"))), size);

  for (std::int64_t offset : offsets) {
    TLargeFile f;
    f.Open(Path("sparse"), 0, offset);
    EXPECT_EQ(f.Size, size);
    EXPECT_EQ(f.GetSize(), size);
    EXPECT_EQ(f.Position, offset);
    std::uint8_t byte = 0;
    std::uint32_t done = 0;
    ASSERT_EQ(os::Read(f.Handle, &byte, 1, &done), os::kOk);
    EXPECT_EQ(std::tuple(done, byte), std::tuple(1u, static_cast<std::uint8_t>(offset % 251))) << offset;
    EXPECT_EQ(f.Seek(offset - 1), offset - 1);
    EXPECT_EQ(f.Position, offset - 1);
  }
}

// A container whose stream is stored blocks of zeros, holes in the file, ending in a few bytes of text:
// uncompressed and compressed offsets both pass 4 GiB, and reading it costs no more than reading holes.
class BeyondFourGiB : public FileTest {
 protected:
  static constexpr std::int64_t kData = k4G + (std::int64_t{1} << 20);
  static constexpr std::uint32_t kBlock = 65535;
  const Bytes tail_ = {'t', 'h', 'e', ' ', 'e', 'n', 'd'};

  void MakeContainer(const std::string& path) {
    SparseWriter file(path);
    const std::int64_t blocks = (kData + kBlock - 1) / kBlock;
    Bytes head(8);
    for (int i = 0; i < 8; ++i) head[i] = static_cast<std::uint8_t>(kData >> (8 * i));
    head.push_back(0x78);
    head.push_back(0x01);
    file.At(0, head);
    std::int64_t at = 10;
    for (std::int64_t i = 0; i < blocks; ++i) {
      const auto length = static_cast<std::uint16_t>(std::min<std::int64_t>(kData - i * kBlock, kBlock));
      const bool last = i == blocks - 1;
      file.At(at, {static_cast<std::uint8_t>(last ? 1 : 0), static_cast<std::uint8_t>(length),
                   static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(~length & 0xff),
                   static_cast<std::uint8_t>((~length >> 8) & 0xff)});
      at += 5 + length;
    }
    file.At(at - static_cast<std::int64_t>(tail_.size()), tail_);
    // Adler-32 of the zeros (its sums are 1 and the count), then of the text.
    const uLong zeros =
        ((static_cast<uLong>((kData - static_cast<std::int64_t>(tail_.size())) % 65521)) << 16) | 1;
    const uLong sum = adler32_combine(zeros, adler32(1, tail_.data(), static_cast<uInt>(tail_.size())),
                                      static_cast<z_off_t>(tail_.size()));
    file.At(at, {static_cast<std::uint8_t>(sum >> 24), static_cast<std::uint8_t>(sum >> 16),
                 static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum)});
    diskSize_ = at + 4;
  }

  // Reads every byte in chunks of one cache and returns the last 16; checks that the bytes on both
  // sides of 4 GiB are zeros.
  static Bytes ReadThrough(TLargeCachedFile& f) {
    Bytes chunk(f.CacheSize);
    std::uint32_t n = 0;
    while (f.Position < f.Size) {
      n = static_cast<std::uint32_t>(std::min<std::int64_t>(f.Size - f.Position, f.CacheSize));
      const std::int64_t before = f.Position;
      EXPECT_EQ(f.ReadBuffer(chunk.data(), n), n);
      if (before < k4G && k4G < before + n) {
        EXPECT_EQ(chunk[k4G - before - 1] | chunk[k4G - before], 0);
      }
    }
    return Bytes(chunk.begin() + n - 16, chunk.begin() + n);
  }

  std::int64_t diskSize_ = 0;
};

TEST_F(BeyondFourGiB, CompressedAndPlainReadsCrossFourGiB) {
  MakeContainer(Path("big.qx4"));
  {
    TLargeCachedFile f(7340032);
    f.OpenRead(Path("big.qx4"), 0);
    EXPECT_EQ(f.Size, kData);
    EXPECT_EQ(f.GetDiskSize(), diskSize_);
    const Bytes last = ReadThrough(f);  // the checksum is checked with the last refill
    EXPECT_EQ(Bytes(last.end() - 7, last.end()), tail_);
    EXPECT_EQ(f.Position, kData);
  }
  {
    // The same file as plain data: its last bytes are the text, then the checksum.
    TLargeCachedFile f(7340032);
    f.OpenReadPlain(Path("big.qx4"), 0);
    EXPECT_EQ(f.Size, diskSize_);
    const Bytes last = ReadThrough(f);
    EXPECT_EQ(Bytes(last.end() - 11, last.end() - 4), tail_);
  }
}

}  // namespace

namespace {

// The commands' memory in a 32-bit process, whose address space is 2 GiB: a packer and an extractor at
// once (three cached files of 7 MiB, each with its two blocks, and a transfer block) make a round
// trip; then cached files are made and freed until far more than 2 GiB of blocks have come and gone,
// which holds only if every block goes back.
TEST_F(LargeFilesTest, TheCommandsCachesFitAndGoBack) {
  constexpr std::uint32_t kCache = 7340032;
  const Bytes data = Text(2 * kCache + 12345);
  {
    TLargeCachedFile packer(kCache), reader(kCache), writer(kCache);
    const Block transfer = NewBlock(kCache);
    packer.CreateNewZip(Path("c.qx4"), 1);
    for (std::size_t at = 0; at < data.size(); at += kCache) {
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kCache, data.size() - at));
      std::memcpy(transfer.get(), data.data() + at, n);
      packer.WriteBuffer(transfer.get(), n);
    }
    packer.Close();
    reader.OpenRead(Path("c.qx4"), 0);
    writer.CreateNew(Path("out"));
    ASSERT_EQ(reader.Size, static_cast<std::int64_t>(data.size()));
    for (std::int64_t at = 0; at < reader.Size; at += kCache) {
      const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(kCache, reader.Size - at));
      reader.ReadBuffer(transfer.get(), n);
      writer.WriteBuffer(transfer.get(), n);
    }
    writer.Close();
  }
  EXPECT_EQ(ReadAll(Path("out")), data);
  for (int round = 0; round < 200; ++round) {  // 200 x 14 MiB: 2.7 GiB
    TLargeCachedFile f(kCache);
    f.CreateNew(Path("round"));
  }
}

}  // namespace
