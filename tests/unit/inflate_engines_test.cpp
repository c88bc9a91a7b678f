// The faster inflate engine (where the build has one) gives exactly zlib's results: the same bytes at
// the same reads, the same error at the same read, the same verdict on completeness. And the
// size-guessing run, which moves bytes in pieces, gives exactly what a one-byte loop gives.
#include <zlib.h>

#include <cerrno>
#include <random>

#include "extract/extract.h"
#include "test_support.h"

namespace {

using Call = os::seam::Call;

// Every read and its result, then whether the data were complete.
std::vector<std::string> Trace(const std::string& path, bool fast, std::int64_t size, std::uint32_t seed) {
  TLargeCachedFile f(64);
  f.AllowFastInflate = fast;
  f.OpenRead(path, 0);
  if (size != 0) f.Size = size;
  std::mt19937 random(seed);
  std::vector<std::string> trace;
  for (int i = 0; i < 5000 && f.Position < f.Size; ++i) {
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(1 + random() % 64, f.Size - f.Position));
    Bytes out(n);
    const std::string error = ErrorOf([&] { f.ReadBuffer(out.data(), n); });
    trace.push_back(error == "(no error)" ? std::string(out.begin(), out.end()) : error);
    if (error != "(no error)") break;
  }
  trace.push_back(ErrorOf([&] { f.VerifyComplete(); }));
  return trace;
}

class InflateEnginesTest : public FileTest {
 protected:
  void ExpectSameResults(const Bytes& file, const std::string& name) {
    WriteAll(Path("c.qx4"), file);
    for (std::int64_t size : {std::int64_t{0}, std::int64_t{1} << 40})
      for (std::uint32_t seed : {1u, 2u})
        EXPECT_EQ(Trace(Path("c.qx4"), true, size, seed), Trace(Path("c.qx4"), false, size, seed))
            << name << " size " << size << " seed " << seed;
  }
};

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

// The size-guessing run as its definition gives it: one byte at a time.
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
