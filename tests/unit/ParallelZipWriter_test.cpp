// The parallel writer: containers that any zlib reads back whole, whatever the piece and thread counts;
// failures on the writing thread and on the workers, each ending the run unfinished.
#include "ParallelZipWriter.h"

#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#endif

#include "libLargeCachedFile.h"
#include "test_support.h"

namespace {

using Call = os::seam::Call;
constexpr std::uint32_t kPiece = 32768;  // the smallest piece: many of them on small data
const Bytes kIncomplete = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

class ParallelZipWriterTest : public FileTest {
 protected:
  // Packs `data` on `threads` threads in writes of `chunk` bytes; returns the container.
  Bytes Pack(const Bytes& data, std::uint32_t threads, int level = 6, std::uint32_t chunk = 10000) {
    TParallelZipWriter w(threads, kPiece);
    w.CreateNewZip(Path("c.qx4"), level);
    for (std::size_t at = 0; at < data.size(); at += chunk)
      w.WriteBuffer(data.data() + at,
                    static_cast<std::uint32_t>(std::min<std::size_t>(chunk, data.size() - at)));
    w.Close();
    const Bytes file = ReadAll(Path("c.qx4"));
    EXPECT_EQ(w.GetDiskSize(), static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(w.Size, static_cast<std::int64_t>(data.size()));
    return file;
  }

  // What zlib's own inflate makes of a container's stream, or its complaint.
  static Bytes Inflated(const Bytes& file, std::size_t size) {
    Bytes out(size + 1);
    uLongf length = static_cast<uLongf>(out.size());
    EXPECT_EQ(uncompress(out.data(), &length, file.data() + 8, static_cast<uLong>(file.size() - 8)), Z_OK);
    out.resize(length);
    return out;
  }

  static std::int64_t Header(const Bytes& file) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(file[i]) << (8 * i);
    return static_cast<std::int64_t>(v);
  }
};

TEST_F(ParallelZipWriterTest, ContainersThatZlibReadsAtTheSizesThatMatter) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{kPiece - 1},
                        std::size_t{kPiece}, std::size_t{kPiece + 1}, std::size_t{7 * kPiece + 12345}}) {
    for (bool compressible : {true, false}) {
      const Bytes data = compressible ? Text(n) : Noise(n, static_cast<std::uint32_t>(n));
      const Bytes file = Pack(data, 3);
      EXPECT_EQ(Header(file), static_cast<std::int64_t>(n)) << n;
      EXPECT_EQ(Inflated(file, n), data) << n << compressible;
      // The same pieces whatever the number of threads: the container does not depend on scheduling.
      EXPECT_EQ(Pack(data, 1), file) << n << compressible;
      // And the library's own reader takes it whole, its checksum included.
      TLargeCachedFile reader(kPiece);
      reader.InflateThreads = 2;  // its pieces that stand alone on other threads
      reader.OpenRead(Path("c.qx4"), 0);
      Bytes back(n);
      for (std::size_t at = 0; at < n; at += kPiece)
        reader.ReadBuffer(back.data() + at,
                          static_cast<std::uint32_t>(std::min<std::size_t>(kPiece, n - at)));
      EXPECT_EQ(back, data) << n << compressible;
      EXPECT_EQ(ErrorOf([&] { reader.VerifyComplete(); }), "(no error)");
    }
  }
}

// Where each piece of a zlib stream joined by sync flushes begins: the byte after each empty stored block,
// with the output before it.
std::vector<std::pair<std::size_t, std::size_t>> PieceStarts(const Bytes& stream) {
  std::vector<std::pair<std::size_t, std::size_t>> starts;
  for (const BlockEnd& end : BlockEnds(stream)) {
    const std::size_t at = end.Next;
    if (end.Bits == 0 && at >= 4 && stream[at - 4] == 0 && stream[at - 3] == 0 && stream[at - 2] == 0xff &&
        stream[at - 1] == 0xff)
      starts.emplace_back(at, end.Out);
  }
  return starts;
}

// Raw inflate of `stream` from `at` with an empty window: what it gives, or nothing when it reaches back
// before `at` or fails otherwise.
std::optional<Bytes> InflatedAlone(const Bytes& stream, std::size_t at, std::size_t size) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  Bytes out(size + 1);
  z.next_in = const_cast<Bytef*>(stream.data() + at);
  z.avail_in = static_cast<uInt>(stream.size() - at);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int r = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  if (r != Z_STREAM_END) return std::nullopt;
  return out;
}

TEST_F(ParallelZipWriterTest, EveryStandaloneIntervalStartsAPieceWithoutADictionary) {
  constexpr std::int64_t kInterval = 3 * kPiece;
  const Bytes data = Text(10 * kPiece + 999);
  Bytes files[3];
  for (std::uint32_t threads : {1u, 2u, 3u}) {
    TParallelZipWriter w(threads, kPiece, kInterval);
    w.CreateNewZip(Path("c.qx4"), 6);
    w.WriteBuffer(data.data(), static_cast<std::uint32_t>(data.size()));
    w.Close();
    files[threads - 1] = ReadAll(Path("c.qx4"));
  }
  EXPECT_EQ(files[0], files[1]);
  EXPECT_EQ(files[0], files[2]);
  const Bytes stream(files[0].begin() + 8, files[0].end());
  const auto starts = PieceStarts(stream);
  ASSERT_EQ(starts.size(), 10u);  // between the eleven pieces
  for (const auto& [at, before] : starts) {
    ASSERT_EQ(before % kPiece, 0u);
    const std::optional<Bytes> rest = InflatedAlone(stream, at, data.size() - before);
    // Pieces at every interval inflate alone; the others refer back into their dictionary.
    EXPECT_EQ(rest.has_value(), before % kInterval == 0) << before;
    if (rest) {
      EXPECT_EQ(*rest, Bytes(data.begin() + static_cast<std::ptrdiff_t>(before), data.end())) << before;
    }
  }
}

TEST_F(ParallelZipWriterTest, EveryLevelAndWritesOfAnySize) {
  const Bytes data = Text(5 * kPiece + 777);
  for (int level = 0; level <= 9; ++level)
    for (std::uint32_t chunk : {1u, 4095u, kPiece, 3 * kPiece + 1}) {
      if (chunk == 1 && level % 3 != 0) continue;  // one byte at a time is slow; a few levels suffice
      const Bytes file = Pack(data, 2, level, chunk);
      EXPECT_EQ(Inflated(file, data.size()), data) << level << " " << chunk;
      // The zlib header is the one zlib's deflate writes for the level.
      const Bytes whole = ZlibStream(data, level);
      EXPECT_EQ(file[8], whole[0]) << level;
      EXPECT_EQ(file[9], whole[1]) << level;
    }
}

TEST_F(ParallelZipWriterTest, AFailedWriteLeavesTheContainerUnfinished) {
  const Bytes data = Noise(20 * kPiece);
  for (std::uint32_t nth : {1u, 2u, 7u}) {  // the header, the first piece, a later one
    TParallelZipWriter w(2, kPiece);
    os::seam::FailNth(Call::Write, nth, ENOSPC);
    std::string error = ErrorOf([&] {
      w.CreateNewZip(Path("c.qx4"), 1);
      w.WriteBuffer(data.data(), static_cast<std::uint32_t>(data.size()));
      w.Close();
    });
    EXPECT_EQ(error, SystemError(ENOSPC)) << nth;
    w.Abandon();
    os::seam::Reset();
    const Bytes file = ReadAll(Path("c.qx4"));
    if (nth > 1) {
      EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), kIncomplete) << nth;
    }
  }
}

TEST_F(ParallelZipWriterTest, AWorkersFailureEndsTheRunWithItsError) {
  const Bytes data = Text(30 * kPiece);
  for (std::uint32_t nth : {1u, 5u, 31u}) {  // the first piece, a later one, the last one (at Close)
    TParallelZipWriter w(3, kPiece);
    w.CreateNewZip(Path("c.qx4"), 6);
    os::seam::FailNth(Call::Compress, nth, ENOMEM);
    const std::string error = ErrorOf([&] {
      w.WriteBuffer(data.data(), static_cast<std::uint32_t>(data.size()));
      w.Close();
    });
    EXPECT_EQ(error, SystemError(ENOMEM)) << nth;
    w.Abandon();
    os::seam::Reset();
    const Bytes file = ReadAll(Path("c.qx4"));
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), kIncomplete) << nth;
  }
}

TEST_F(ParallelZipWriterTest, PreparedStreamsLeaveThePackingNothingToAllocate) {
  // The packer takes every worker's deflate stream before it deletes an older output: a container at the
  // prepared level then takes no memory beyond what the writer took when it was made.
  const Bytes data = Words(5 * kPiece);
  for (const std::uint32_t threads : {1u, 3u}) {
    TParallelZipWriter w(threads, kPiece);
    w.PrepareZip(2);
    os::seam::FailNth(Call::Allocate, 1, 0);
    std::string failure = ErrorOf([&] {
      w.CreateNewZip(Path("c.qx4"), 2);
      w.WriteBuffer(data.data(), static_cast<std::uint32_t>(data.size()));
      w.Close();
    });
    os::seam::Reset();
    EXPECT_EQ(failure, "(no error)") << threads;
    EXPECT_EQ(Inflated(ReadAll(Path("c.qx4")), data.size()), data) << threads;
  }
}

TEST_F(ParallelZipWriterTest, AWriterDestroyedWithPiecesInFlightStopsAndFinishesNothing) {
  const Bytes data = Noise(40 * kPiece);
  {
    TParallelZipWriter w(4, kPiece);
    w.CreateNewZip(Path("c.qx4"), 9);
    w.WriteBuffer(data.data(), static_cast<std::uint32_t>(data.size()));
  }
  const Bytes file = ReadAll(Path("c.qx4"));
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), kIncomplete);
}

TEST_F(ParallelZipWriterTest, WritesWithoutAnOpenContainerAreRefused) {
  // With no container open a piece would wait for ever for a worker to take it.
  const Bytes data = Text(3 * kPiece);
  const auto size = static_cast<std::uint32_t>(data.size());
  const std::string notOpen = "File not open in TParallelZipWriter.WriteBuffer";
  TParallelZipWriter w(2, kPiece);
  EXPECT_EQ(ErrorOf([&] { w.WriteBuffer(data.data(), size); }), notOpen);
  w.CreateNewZip(Path("c.qx4"), 6);
  w.WriteBuffer(data.data(), size);
  w.Close();
  const Bytes file = ReadAll(Path("c.qx4"));
  EXPECT_EQ(ErrorOf([&] { w.WriteBuffer(data.data(), size); }), notOpen);
  w.Close();
  EXPECT_EQ(ReadAll(Path("c.qx4")), file);
  EXPECT_EQ(Inflated(file, data.size()), data);
}

TEST_F(ParallelZipWriterTest, AThreadThatCannotStartIsTheOsErrorBeforeAnyFileIsTouched) {
  for (std::uint32_t nth : {1u, 3u}) {  // the first worker, a later one
    os::seam::FailNth(Call::StartThread, nth, EAGAIN);
    EXPECT_EQ(ErrorOf([] { TParallelZipWriter w(3, kPiece); }), RunTimeError(EAGAIN)) << nth;
    os::seam::Reset();
  }
  // The workers outlive a container: one object writes several.
  TParallelZipWriter w(2, kPiece);
  for (int level : {1, 9}) {
    const Bytes data = Text(5 * kPiece + level);
    w.CreateNewZip(Path("c.qx4"), level);
    w.WriteBuffer(data.data(), static_cast<std::uint32_t>(data.size()));
    w.Close();
    const Bytes file = ReadAll(Path("c.qx4"));
    EXPECT_EQ(Inflated(file, data.size()), data) << level;
    EXPECT_EQ(file[9], ZlibStream(data, level)[1]) << level;
  }
}

#ifndef _WIN32  // the writer's own descriptor made to append: Linux's fcntl
// A file that takes every write at its end from some moment on (as one opened to append that the system
// did not show would) gets no true header after its data: Close raises, and the header stays incomplete.
TEST_F(ParallelZipWriterTest, AHeaderThatCannotLandInItsPlaceIsAnError) {
  TParallelZipWriter w(2, kPiece);
  w.CreateNewZip(Path("c.qx4"), 6);
  w.WriteBuffer("some data", 9);
  int appended = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code gone;  // the iterator's own descriptor, closed by now
    if (!std::filesystem::equivalent(entry.path(), Path("c.qx4"), gone)) continue;
    const int fd = std::stoi(entry.path().filename().string());
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND), 0);
    ++appended;
  }
  ASSERT_EQ(appended, 1);
  EXPECT_EQ(ErrorOf([&] { w.Close(); }), "Header could not be written in place in TParallelZipWriter.Close");
  const Bytes file = ReadAll(Path("c.qx4"));
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), kIncomplete);
}
#endif

TEST_F(ParallelZipWriterTest, RefusedSettings) {
  EXPECT_EQ(ErrorOf([] { TParallelZipWriter w(0); }), "Invalid thread count in TParallelZipWriter.Create");
  EXPECT_EQ(ErrorOf([] { TParallelZipWriter w(TParallelZipWriter::kLargestThreadCount + 1); }),
            "Invalid thread count in TParallelZipWriter.Create");
  EXPECT_EQ(ErrorOf([] { TParallelZipWriter w(2, 32767); }),
            "Invalid piece size in TParallelZipWriter.Create");
  EXPECT_EQ(ErrorOf([] { TParallelZipWriter w(2, kPiece, kPiece - 1); }),
            "Invalid standalone interval in TParallelZipWriter.Create");
  TParallelZipWriter w(2, kPiece);
  EXPECT_EQ(ErrorOf([&] { w.CreateNewZip(Path("c.qx4"), 10); }),
            "Invalid compression level in TParallelZipWriter.CreateNewZip");
  EXPECT_FALSE(std::filesystem::exists(Path("c.qx4")));
}

}  // namespace
