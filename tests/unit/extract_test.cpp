// The driver in-process, with its console captured, for the failures only the test seam can cause.
// The command-line tests run the real binary for everything else.
#include "extract/extract.h"

#include <zlib.h>

#include <cerrno>
#include <limits>

#include "FastInflate.h"
#include "test_support.h"

namespace {

using Call = os::seam::Call;

struct Outcome {
  int status = -1;      // -1 when an error escaped the driver
  std::string escaped;  // its message
  std::string console;
};

std::string Banner() {
  return std::string("qx4 1.0 -- Extracts file using ZLIB stream decompression\r\n") +
         "Written by the qx4 developers\r\n" + "Uses zlib " + zlibVersion() +
         " by Jean-loup Gailly and Mark Adler" +
         (FastInflate::Name().empty() ? "" : ", and " + FastInflate::Name() + " by Intel to inflate") +
         "\r\n\r\n";
}

// The report lines whose figures depend on the clock, with the figures replaced by <t> and <s>: the time
// hh:mm:ss after "Extract time: ", each speed ("-"? digits "." two digits) before " MB/Sec".
std::string WithoutSpeeds(std::string console) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const std::string time = "Extract time: ";
  if (const std::size_t at = console.find(time);
      at != std::string::npos && at + time.size() + 8 <= console.size())
    console.replace(at + time.size(), 8, "<t>");
  const std::string unit = " MB/Sec";
  for (std::size_t end = console.find(unit); end != std::string::npos; end = console.find(unit, end + 1)) {
    std::size_t start = end;
    while (start > 0 && (digit(console[start - 1]) || console[start - 1] == '.' || console[start - 1] == '-'))
      --start;
    console.replace(start, end - start + unit.size(), "<s>");
    end = start;
  }
  return console;
}

class DriverTest : public FileTest {
 protected:
  Outcome Run(const std::vector<std::string>& args, std::int64_t guessLimit = extract::kGuessLimit) {
    CaptureStdout capture(Path("console.txt"));
    Outcome o;
    try {
      o.status = extract::Run(args, guessLimit);
    } catch (const std::exception& e) {
      o.escaped = e.what();
    }
    o.console = capture.Text();
    return o;
  }
  std::vector<std::string> Args() { return {"qx4", Path("in.qx4"), Path("out")}; }
};

// The input is opened and its header read and checked before the older output is touched: a run that
// cannot read its input destroys nothing.
TEST_F(DriverTest, NothingIsDeletedBeforeTheInputIsKnownGood) {
  struct Case {
    const char* name;
    Bytes input;
    Call failing;  // kCount: none
    std::string error;
    std::uint32_t nth = 1;  // which call of that kind fails
  };
  const Case cases[] = {
      {"the input's open fails", Container(5, ZlibStream(Text(5))), Call::Open, SystemError(EACCES)},
      {"its header cannot be read", Container(5, ZlibStream(Text(5))), Call::Read, SystemError(EIO)},
      {"too short for a header",
       {1, 2, 3},
       Call::kCount,
       "Not a container, shorter than its 8-byte header: " + Path("in.qx4")},
      {"a negative header", Container(-1, ZlibStream(Text(5))), Call::kCount,
       "Not a container, its header holds a negative size: " + Path("in.qx4")},
      {"no zlib stream behind the header", Container(5, Text(20)), Call::kCount,
       "Not a container, no zlib stream follows its header: " + Path("in.qx4")},
      {"the stream's header cannot be read", Container(5, ZlibStream(Text(5))), Call::Read, SystemError(EIO),
       2},
      {"the file ends before the stream's header", Container(5, {0x78}), Call::kCount,
       "Read beyond EOF in TLargeCachedFile.ReadBufferZip"}};
  for (const Case& c : cases) {
    os::seam::Reset();
    WriteAll(Path("in.qx4"), c.input);
    WriteAll(Path("out"), Text(3));
    if (c.failing != Call::kCount)
      os::seam::FailNth(c.failing, c.nth, c.failing == Call::Open ? EACCES : EIO);
    const Outcome o = Run(Args());
    EXPECT_EQ(o.console, Banner() + "Fatal error: " + c.error + "\r\n") << c.name;
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_EQ(ReadAll(Path("out")), Text(3)) << c.name;
  }
}

TEST_F(DriverTest, ADeletionFailureComesAfterTheInputIsOpened) {
  WriteAll(Path("in.qx4"), Container(5, ZlibStream(Text(5))));
  WriteAll(Path("out"), Text(3));
  os::seam::StartCounting();
  os::seam::FailNth(Call::Remove, 1, EBUSY);
  const Outcome o = Run(Args());
  EXPECT_EQ(o.console, Banner() + "Fatal error: Cannot delete file: " + Path("out") + "\r\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(os::seam::Calls(Call::Open), 1u);  // the input's, and no output was created
  EXPECT_EQ(ReadAll(Path("out")), Text(3));
}

// The output's last block is written before "Done.": where that fails, the error takes its place and
// there is no report.
TEST_F(DriverTest, FailingLastWriteOfTheOutputTakesThePlaceOfDone) {
  WriteAll(Path("in.qx4"), Container(500, ZlibStream(Text(500))));
  os::seam::FailNth(Call::Write, 1, ENOSPC);
  const Outcome o = Run(Args());
  EXPECT_EQ(o.console, Banner() + "Fatal error: " + SystemError(ENOSPC) + "\r\n");
  EXPECT_EQ(o.status, 1);
}

TEST_F(DriverTest, AFailedCloseOfTheOutputIsReportedAfterTheReport) {
  WriteAll(Path("in.qx4"), Container(500, ZlibStream(Text(500))));
  os::seam::FailNth(Call::Close, 1, EIO);  // the output's: it is freed first
  const Outcome o = Run(Args());
  EXPECT_EQ(WithoutSpeeds(o.console),
            Banner() + "Done.\r\nExtract time: <t>\r\nInput  speed: <s>\r\n" +
                "Output speed: <s>\r\nIn/Out ratio: 480.77%\r\nFatal error: " + SystemError(EIO) + "\r\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(ReadAll(Path("out")), Text(500));
}

TEST_F(DriverTest, WhenFreeingTheOutputFailsAfterAnErrorTheLaterErrorIsReported) {
  // The first chunk waits in the output's cache when the second chunk's data prove damaged.
  const Bytes data = Text(kCommandCacheSize + 1000);
  Bytes stream = ZlibStream(data, 0);
  stream[stream.size() - 500] ^= 0xff;
  WriteAll(Path("in.qx4"), Container(static_cast<std::int64_t>(data.size()), stream));
  os::seam::FailNth(Call::Write, 1, ENOSPC);
  const Outcome o = Run(Args());
  EXPECT_EQ(o.console, Banner() + "Fatal error: " + SystemError(ENOSPC) + "\r\n");
}

TEST_F(DriverTest, ConsoleFailures) {
  WriteAll(Path("in.qx4"), Container(5, ZlibStream(Text(5))));
  {
    // "Done." cannot be written: reported like any error, after the output is complete.
    os::seam::FailNth(Call::ConsoleLine, 5, EIO);
    const Outcome o = Run(Args());
    EXPECT_EQ(o.console, Banner() + "Fatal error: " + SystemError(EIO) + "\r\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(ReadAll(Path("out")), Text(5));
  }
  {
    // The banner is outside the guarded region: the error escapes.
    os::seam::Reset();
    os::seam::FailNth(Call::ConsoleLine, 1, EPIPE);
    const Outcome o = Run(Args());
    EXPECT_EQ(o.escaped, SystemError(EPIPE));
    EXPECT_EQ(o.console, "");
  }
  {
    // So is the "Fatal error: " line itself.
    os::seam::Reset();
    os::seam::FailNth(Call::ConsoleLine, 5, EIO);
    const Outcome o = Run({"qx4", Path("missing"), Path("out")});
    EXPECT_EQ(o.escaped, SystemError(EIO));
    EXPECT_EQ(o.console, Banner());
  }
}

TEST_F(DriverTest, GuessingRunStopsAtItsLimit) {
  WriteAll(Path("in.qx4"), Container(8, ZlibStream(Text(100))));
  for (std::int64_t limit : {0, 1, 37, 100, 150}) {
    TLargeCachedFile input(16), output(16);
    input.OpenRead(Path("in.qx4"), 0);
    output.CreateNew(Path("out"));
    EXPECT_EQ(extract::CopyGuessing(input, output, limit), std::min<std::int64_t>(limit, 100));
    output.Close();
    const Bytes all = Text(100);
    EXPECT_EQ(ReadAll(Path("out")), Bytes(all.begin(), all.begin() + std::min<std::int64_t>(limit, 100)));
  }
}

TEST_F(DriverTest, AGuessingRunThatReachesItsLimitIsCompleteOnlyWhereTheStreamEnds) {
  // The limit is 2^40 in the command; the same rule holds at any limit.
  const Bytes data = Text(100);
  WriteAll(Path("in.qx4"), Container(8, ZlibStream(data)));
  const std::string guess = "Destination size unknown -- trying to guess...\r\n";
  struct Case {
    std::int64_t limit;
    std::size_t written;
    bool complete;
  };
  for (const Case& c :
       {Case{37, 37, false}, Case{99, 99, false}, Case{100, 100, true}, Case{150, 100, true}}) {
    const Outcome o = Run(Args(), c.limit);
    const std::string size = "Output size is " + std::to_string(c.written) + " bytes.\r\n";
    if (c.complete) {
      EXPECT_EQ(WithoutSpeeds(o.console).substr(0, Banner().size() + guess.size() + size.size() + 7),
                Banner() + guess + size + "Done.\r\n")
          << c.limit;
      EXPECT_EQ(o.status, 0) << c.limit;
    } else {
      EXPECT_EQ(o.console, Banner() + guess + size +
                               "Fatal error: The data go on past the size-guessing limit of " +
                               std::to_string(c.limit) + " bytes: " + Path("in.qx4") + "\r\n")
          << c.limit;
      EXPECT_EQ(o.status, 1) << c.limit;
    }
    EXPECT_EQ(ReadAll(Path("out")),
              Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.written)));
  }
}

TEST_F(DriverTest, GuessingRunPassesOnEveryErrorButTheEndOfTheData) {
  WriteAll(Path("in.qx4"), Container(8, ZlibStream(Text(100))));
  TLargeCachedFile input(16), output(4);
  input.OpenRead(Path("in.qx4"), 0);
  output.CreateNew(Path("out"));
  os::seam::FailNth(Call::Write, 2, ENOSPC);
  EXPECT_EQ(ErrorOf([&] { extract::CopyGuessing(input, output); }), SystemError(ENOSPC));
}

TEST_F(DriverTest, TheLargestHeaderValues) {
  // Counts at and past 2^31 and 2^32, where a 32-bit size_t or long would wrap: a header larger than
  // the data is a cut file, never a short success; a negative one is no container.
  const Bytes data = Text(1000);
  const std::string beyondEof = "Fatal error: Read beyond EOF in TLargeCachedFile.ReadBufferZip\r\n";
  struct Case {
    std::int64_t header;
    bool cut;  // larger than the data
  };
  const Case cases[] = {{0x7fffffff, true},
                        {0x80000000, true},
                        {0xffffffff, true},
                        {0x100000000, true},
                        {0x100000008, true},  // the size-unknown marker in its low 32 bits only
                        {0x100000000 + 1000, true},
                        {std::numeric_limits<std::int64_t>::max(), true},  // a container never finished
                        {-1, false},
                        {std::numeric_limits<std::int64_t>::min(), false}};
  for (const Case& c : cases) {
    WriteAll(Path("in.qx4"), Container(c.header, ZlibStream(data)));
    WriteAll(Path("out"), Text(3));
    const Outcome o = Run(Args());
    const Bytes out = ReadAll(Path("out"));
    if (c.cut) {
      EXPECT_EQ(o.console, Banner() + beyondEof) << c.header;
      EXPECT_EQ(o.status, 1) << c.header;
      EXPECT_EQ(out, Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(out.size()))) << c.header;
    } else {
      EXPECT_EQ(o.console, Banner() + "Fatal error: Not a container, its header holds a negative size: " +
                               Path("in.qx4") + "\r\n")
          << c.header;
      EXPECT_EQ(o.status, 1) << c.header;
      EXPECT_EQ(out, Text(3)) << c.header;  // nothing deleted
    }
  }
}

TEST_F(DriverTest, OrdinaryCopyMovesChunksOfOneCache) {
  const Bytes data = Text(25);
  WriteAll(Path("in.qx4"), Container(25, ZlibStream(data)));
  TLargeCachedFile input(10), output(10);
  input.OpenRead(Path("in.qx4"), 0);
  output.CreateNew(Path("out"));
  EXPECT_EQ(CopyInChunks(input, output, 25), 25);
  // Two whole chunks reached the disk through the output cache; the third waits for Close.
  EXPECT_EQ(ReadAll(Path("out")).size(), 20u);
  output.Close();
  EXPECT_EQ(ReadAll(Path("out")), data);
}

}  // namespace
