/*
 * Gives the unit tests their files, data and expected results. A fixture makes a folder per test,
 * generators fill buffers with repeatable bytes, and zlib or hand-written code wraps those bytes
 * into streams and containers. ReadTrace then plays a container through the reader and records
 * each read as text, which SameReads can compare with the trace WholeCacheTrace derives from the
 * plain data. The zlib helpers report a failed call through EXPECT, so the test goes on and is
 * marked as failed.
 */
#include "test_support.h"

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "Error.h"
#include "libLargeCachedFile.h"
#include "os/os.h"

// The message's form is checked to the letter by LargeFileTest.OsErrorMessages; elsewhere the tests
// check which code a failure reports.
std::string SystemError(std::uint32_t code) {
  return OsError(code).what();
}

// The text comes from the generic category because errno-style codes are numbered differently from
// Windows system codes.
std::string RunTimeError(int code) {
  return OsError(static_cast<std::uint32_t>(code), std::generic_category().message(code)).what();
}

#ifdef _WIN32
CaptureStdout::CaptureStdout(const std::string& path) : path_(path) {
  // The old handle is saved before the swap, since Text has to put it back.
  saved_ = reinterpret_cast<std::uintptr_t>(GetStdHandle(STD_OUTPUT_HANDLE));
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  SetStdHandle(STD_OUTPUT_HANDLE, file);
}

std::string CaptureStdout::Text() {
  // Text can be called again, at the latest by the destructor. Without the flag a second call
  // would close the real standard output.
  if (!done_) {
    CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(saved_));
    done_ = true;
  }
  const Bytes b = ReadAll(path_);
  return std::string(b.begin(), b.end());
}
#else
CaptureStdout::CaptureStdout(const std::string& path) : path_(path) {
  saved_ = static_cast<std::uintptr_t>(dup(STDOUT_FILENO));
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, STDOUT_FILENO);
  // Descriptor 1 now keeps the file open, so the extra descriptor can go.
  close(fd);
}

std::string CaptureStdout::Text() {
  if (!done_) {
    // dup2 also closes the capture file that descriptor 1 referred to. This must happen once only,
    // because the saved descriptor is closed next and its number may be reused.
    dup2(static_cast<int>(saved_), STDOUT_FILENO);
    close(static_cast<int>(saved_));
    done_ = true;
  }
  const Bytes b = ReadAll(path_);
  return std::string(b.begin(), b.end());
}
#endif

#ifdef _WIN32
std::uintptr_t OpenToAppend(const std::string& path) {
  // Append access without the general right to write data is what sends every write to the end.
  // SYNCHRONIZE is needed for ordinary blocking calls on the handle.
  HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
  return reinterpret_cast<std::uintptr_t>(h);
}
#else
std::uintptr_t OpenToAppend(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  EXPECT_GE(fd, 0) << path;
  return static_cast<std::uintptr_t>(fd) + 1;  // the platform layer's handles are descriptors plus one
}
#endif

// Restores standard output even when a test leaves early without asking for the text.
CaptureStdout::~CaptureStdout() {
  Text();
}

void FileTest::SetUp() {
  os::seam::Reset();
  std::random_device random;
  for (;;) {
    dir_ = std::filesystem::temp_directory_path() / ("qx4-unit-" + std::to_string(random()));
    // create_directory returns false for a folder that already exists, so another number is drawn
    // and two test processes do not share one.
    if (std::filesystem::create_directory(dir_)) break;
  }
}

void FileTest::TearDown() {
  // The seam is cleared first so that no planned failure outlasts the test. The current directory
  // is moved out because Windows does not remove one in use, and the owner's rights are restored
  // in case the test took them away.
  os::seam::Reset();
  std::filesystem::current_path(dir_.parent_path());
  std::error_code ignored;
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(dir_, ignored);
}

Bytes ReadAll(const std::string& path) {
  // A file that cannot be opened reads as empty, so a missing file and an empty one look alike
  // here.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes Text(std::size_t n) {
  static const std::string words = "the quick brown fox jumps over the lazy dog; ";
  Bytes b(n);
  // The phrase has 45 characters and 7 shares no factor with 45, so each 45 bytes use every
  // position once, shifted by one from the 45 before. The pattern repeats after 2,025 bytes. A
  // shorter text is a prefix of a longer one: Text(3) is "tcn".
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>(words[(i * 7 + i / 45) % words.size()]);
  return b;
}

Bytes Noise(std::size_t n, std::uint32_t seed) {
  // The standard fixes this generator's sequence, so a seed gives the same bytes on every
  // platform.
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

Bytes Words(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::string> words(4000);
  for (auto& w : words) {
    const std::size_t length = 2 + gen() % 9;
    for (std::size_t i = 0; i < length; ++i) w += static_cast<char>('a' + gen() % 26);
  }
  Bytes b;
  // The last word starts below n and adds at most 10 letters and a separator, so the buffer does
  // not grow again.
  b.reserve(n + 16);
  while (b.size() < n) {
    // The square of a uniform pick: the first words are by far the most common.
    const double u = static_cast<double>(gen()) / 4294967296.0;
    // u stays below 1, so the index stays below 4,000. A pick of 0.5 gives word 1,000: half the
    // picks fall in the first quarter of the list.
    const std::string& w = words[static_cast<std::size_t>(u * u * static_cast<double>(words.size()))];
    b.insert(b.end(), w.begin(), w.end());
    b.push_back(gen() % 12 == 0 ? '\n' : ' ');
  }
  b.resize(n);
  return b;
}

Bytes Drifting(std::size_t n, std::uint32_t seed) {
  constexpr std::size_t kPiece = 30 * 1024;
  std::mt19937 gen(seed);
  Bytes b = Noise(std::min(n, kPiece), seed);
  while (b.size() < n) {
    // The loop runs only when n exceeds one piece, so there is always a full piece to copy.
    Bytes piece(b.end() - static_cast<std::ptrdiff_t>(kPiece), b.end());
    // 614 draws over 30,720 bytes change about 2%; a place may be drawn twice.
    for (std::size_t i = 0; i < kPiece / 50; ++i) piece[gen() % kPiece] = static_cast<std::uint8_t>(gen());
    b.insert(b.end(), piece.begin(), piece.end());
  }
  b.resize(n);
  return b;
}

Bytes ZlibStream(const Bytes& data, int level) {
  // The size goes in as the room available and comes back as the length written.
  uLongf size = compressBound(data.size());
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), data.size(), level), Z_OK);
  out.resize(size);
  return out;
}

Bytes ZlibStreamWith(const Bytes& data, int level, int windowBits, const Bytes& dictionary, int memLevel,
                     int strategy) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, windowBits, memLevel, strategy), Z_OK);
  // The dictionary has to be set after initialisation and before the first deflate call.
  if (!dictionary.empty()) {
    EXPECT_EQ(deflateSetDictionary(&s, dictionary.data(), static_cast<uInt>(dictionary.size())), Z_OK);
  }
  // The bound depends on the stream's settings, so it is asked for after they are made. With that
  // much room a single Z_FINISH call completes the stream.
  Bytes out(deflateBound(&s, data.size()) + 16);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

Bytes ZlibStreamFlushed(const Bytes& data, int level, std::size_t every, int flush) {
  z_stream s{};
  EXPECT_EQ(deflateInit(&s, level), Z_OK);
  // Each flush adds bytes that deflateBound does not count, hence 16 more per piece. `every` must
  // not be zero.
  Bytes out(deflateBound(&s, data.size()) + 16 * (data.size() / every + 2));
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  // The test for zero lets empty data through once, so that it still yields a finished stream. Ten
  // bytes with `every` at 4 go in as 4, 4 and 2, and the last piece is finished instead of
  // flushed.
  for (std::size_t at = 0; at < data.size() || at == 0; at += every) {
    const std::size_t n = std::min(every, data.size() - at);
    s.next_in = const_cast<Bytef*>(data.data() + at);
    s.avail_in = static_cast<uInt>(n);
    const bool last = at + n >= data.size();
    EXPECT_EQ(deflate(&s, last ? Z_FINISH : flush), last ? Z_STREAM_END : Z_OK);
    if (last) break;
  }
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::vector<BlockEnd> BlockEnds(const Bytes& stream) {
  std::vector<BlockEnd> ends;
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  Bytes out(1 << 16);
  for (int r = Z_OK; r == Z_OK;) {
    // Only positions matter, so each round overwrites the same output buffer.
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    r = inflate(&z, Z_BLOCK);
    // Bit 128 marks a stop at a block boundary, 64 the last block, and the low three bits count
    // the unused bits of the last byte read. inflate also stops this way right after the zlib
    // header, so the first entry is offset 2 with no bits and no output.
    if (r == Z_OK && (z.data_type & 128) && !(z.data_type & 64))
      ends.push_back({static_cast<std::size_t>(z.next_in - stream.data()), z.data_type & 7, z.total_out});
  }
  inflateEnd(&z);
  return ends;
}

Bytes ZlibStreamWithDictionary(const Bytes& data, const Bytes& dictionary) {
  return ZlibStreamWith(data, 6, 15, dictionary);
}

Bytes Container(std::int64_t header, const Bytes& stream) {
  Bytes b(8 + stream.size());
  // The conversion to unsigned makes negative headers well defined: -1 becomes eight bytes of
  // 0xFF.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(header) >> (8 * i));
  std::copy(stream.begin(), stream.end(), b.begin() + 8);
  return b;
}

Bytes StoredStream(const Bytes& data) {
  // The block's length field has 16 bits, so the data must not exceed 65,535 bytes.
  const auto len = static_cast<std::uint16_t>(data.size());
  const uLong sum = adler32(adler32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size()));
  Bytes b(7 + data.size() + 4);
  b[0] = 0x78;  // zlib header: deflate, 32 KiB window, no dictionary
  b[1] = 0x01;
  b[2] = 0x01;  // the last block, stored
  b[3] = static_cast<std::uint8_t>(len);
  b[4] = static_cast<std::uint8_t>(len >> 8);
  // The length is followed by its complement, which inflate checks.
  b[5] = static_cast<std::uint8_t>(~len);
  b[6] = static_cast<std::uint8_t>(~len >> 8);
  std::copy(data.begin(), data.end(), b.begin() + 7);
  // The checksum is stored high byte first, unlike the length above.
  for (int i = 0; i < 4; ++i) b[7 + data.size() + i] = static_cast<std::uint8_t>(sum >> (24 - 8 * i));
  return b;
}

std::string Summary(const std::uint8_t* bytes, std::uint32_t count) {
  return std::to_string(count) + " bytes, Adler-32 " + std::to_string(adler32(1, bytes, count));
}

::testing::AssertionResult SameReads(const std::vector<std::string>& got,
                                     const std::vector<std::string>& expected) {
  // Runs to the end of the longer list, so a missing or surplus read counts as a difference.
  for (std::size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
    const std::string a = i < got.size() ? got[i] : "(nothing)",
                      b = i < expected.size() ? expected[i] : "(nothing)";
    if (a != b)
      return ::testing::AssertionFailure() << "read " << i + 1 << " of " << expected.size() << ": got \"" << a
                                           << "\", expected \"" << b << "\"";
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> ReadTrace(const std::string& path,
                                   const std::function<void(TLargeCachedFile&)>& setUp, const TReads& reads) {
  TLargeCachedFile f(reads.Cache);
  setUp(f);
  f.OpenRead(path, 0);
  if (reads.AfterOpen) reads.AfterOpen();
  if (reads.Size != 0) f.Size = reads.Size;
  std::mt19937 random(reads.Seed);
  std::vector<std::string> trace;
  // The limit ends the trace even if the position stops advancing.
  for (int i = 0; i < 5000 && f.Position < f.Size; ++i) {
    const std::uint32_t want = reads.Seed != 0 ? 1 + random() % reads.Cache : reads.Cache;
    // The minimum is taken in 64 bits because the remainder may not fit in 32; the result is at
    // most `want`.
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(want, f.Size - f.Position));
    Bytes out(n);  // just the bytes asked for: the sanitizer sees a write past them
    // ReadBuffer returns no count here, so a call without an error is recorded as the full n
    // bytes.
    std::uint32_t got = n;
    const std::string error = ErrorOf([&] {
      if (reads.UpTo)
        got = f.ReadUpTo(out.data(), n);
      else
        f.ReadBuffer(out.data(), n);
    });
    if (error != "(no error)") {
      trace.push_back(error);
      break;
    }
    if (got == 0) break;
    trace.push_back(Summary(out.data(), got));
  }
  // The verdict is asked for even after a failed read, so every trace ends with one.
  trace.push_back("verdict: " + ErrorOf([&] { f.VerifyComplete(); }));
  if (reads.After) reads.After(f);
  return trace;
}

std::vector<std::string> WholeCacheTrace(const Bytes& data, std::uint32_t cache) {
  std::vector<std::string> trace;
  // Matches ReadTrace with a zero seed: 150 bytes and a cache of 64 give reads of 64, 64 and 22.
  for (std::size_t at = 0; at < data.size(); at += cache)
    trace.push_back(Summary(data.data() + at,
                            static_cast<std::uint32_t>(std::min<std::size_t>(cache, data.size() - at))));
  trace.push_back("verdict: (no error)");
  return trace;
}
