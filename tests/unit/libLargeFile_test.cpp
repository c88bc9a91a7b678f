#include "libLargeFile.h"

#include "Error.h"
#include "test_support.h"

namespace {

using Call = os::seam::Call;

class LargeFileTest : public FileTest {};

TEST_F(LargeFileTest, ANewObjectClosesWithoutTouchingAFile) {
  os::seam::StartCounting();
  {
    TLargeFile f;
    EXPECT_EQ(f.Close(), os::kOk);
    EXPECT_EQ(f.Close(), os::kOk);
  }
  EXPECT_EQ(os::seam::Calls(Call::Close), 0u);
}

TEST_F(LargeFileTest, OpenReadsTheSizeAndCloseKeepsTheCounts) {
  WriteAll(Path("a"), Text(1234));
  TLargeFile f;
  f.Open(Path("a"), 0, 0);
  EXPECT_NE(f.Handle, os::kNoFile);
  EXPECT_EQ(f.FileName, Path("a"));
  EXPECT_EQ(f.Size, 1234);
  EXPECT_EQ(f.Position, 0);
  f.Close();
  EXPECT_EQ(f.Handle, os::kNoFile);
  EXPECT_EQ(f.FileName, "");
  EXPECT_EQ(f.Size, 1234);
}

TEST_F(LargeFileTest, OpenOfAMissingNameRaisesNotFoundAndClosesTheFileOpenBefore) {
  WriteAll(Path("a"), Text(10));
  TLargeFile f;
  f.Open(Path("a"), 0, 0);
  EXPECT_EQ(ErrorOf([&] { f.Open(Path("missing"), 0, 0); }), SystemError(kNotFoundCode));
  EXPECT_EQ(f.Handle, os::kNoFile);
  EXPECT_EQ(f.FileName, "");
  EXPECT_EQ(f.Size, 10);  // the counts keep the values they had before the call
}

TEST_F(LargeFileTest, StartOffset) {
  WriteAll(Path("a"), Bytes{10, 11, 12, 13});
  struct Case {
    std::int64_t offset;
    std::int64_t position;
    int firstByte;  // what a read at the handle's position gives, -1 for nothing
  };
  for (Case c : {Case{0, 0, 10}, Case{-5, 0, 10}, Case{2, 2, 12}, Case{100, 100, -1}}) {
    TLargeFile f;
    f.Open(Path("a"), 0, c.offset);
    EXPECT_EQ(f.Position, c.position) << c.offset;
    EXPECT_EQ(f.Size, 4) << c.offset;
    std::uint8_t b = 0;
    std::uint32_t done = 0;
    ASSERT_EQ(os::Read(f.Handle, &b, 1, &done), os::kOk);
    EXPECT_EQ(done == 1 ? b : -1, c.firstByte) << c.offset;
  }
}

TEST_F(LargeFileTest, CreateNewReplacesAnExistingFile) {
  WriteAll(Path("out"), Text(100));
  TLargeFile f;
  f.CreateNew(Path("out"), 0);
  EXPECT_EQ(f.Size, 0);
  EXPECT_EQ(f.Position, 0);
  EXPECT_EQ(f.FileName, Path("out"));
  EXPECT_TRUE(ReadAll(Path("out")).empty());
}

TEST_F(LargeFileTest, CreateNewOfTheNullDeviceInAnyCase) {
  std::filesystem::current_path(Path(""));
  for (const char* name : {"NUL", "nul", "nUl"}) {
#ifndef _WIN32
    WriteAll(Path(name), Text(5));  // a file of that name is left alone
#endif
    TLargeFile f;
    f.CreateNew(name, 0);
    std::uint32_t done = 0;
    EXPECT_EQ(os::Write(f.Handle, "xyz", 3, &done), os::kOk);
    f.Close();
#ifndef _WIN32
    EXPECT_EQ(ReadAll(Path(name)), Text(5)) << name;
#endif
  }
  EXPECT_EQ(std::filesystem::is_empty(Path("")), IsWindows());
}

TEST_F(LargeFileTest, CreateNewOfADirectoryDeletesNothingAndRaisesTheOsError) {
  std::filesystem::create_directory(Path("dir"));
  TLargeFile f;
  const std::string error = ErrorOf([&] { f.CreateNew(Path("dir"), 0); });
  // The system's own code for it (EISDIR here, another on Windows), never the code-less message.
  EXPECT_EQ(error.rfind("System Error.  Code: ", 0), 0u) << error;
  EXPECT_EQ(error.find("Code: 0."), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::is_directory(Path("dir")));
  EXPECT_EQ(f.Handle, os::kNoFile);
}

TEST_F(LargeFileTest, CreateNewThatCannotDeleteRaisesAndKeepsTheFileOpenBefore) {
  WriteAll(Path("keep"), Text(7));
  WriteAll(Path("a"), Text(3));
  TLargeFile f;
  f.Open(Path("a"), 0, 0);
  const os::Handle before = f.Handle;
  os::seam::FailNth(Call::Remove, 1, kSomeCode);
  EXPECT_EQ(ErrorOf([&] { f.CreateNew(Path("keep"), 0); }),
            "Cannot delete file: " + Path("keep") + " in TLargeFile.CreateNew");
  EXPECT_EQ(ReadAll(Path("keep")), Text(7));
  EXPECT_EQ(f.Handle, before);
  EXPECT_EQ(f.FileName, Path("a"));
}

TEST_F(LargeFileTest, CreateNewDeletesBeforeClosingTheFileStillOpen) {
  // The object's own open handle forbids the deletion, which shows that it is still open then.
  WriteAll(Path("a"), Text(3));
  TLargeFile f;
  f.Open(Path("a"), 0, 0);
  EXPECT_EQ(ErrorOf([&] { f.CreateNew(Path("a"), 0); }),
            "Cannot delete file: " + Path("a") + " in TLargeFile.CreateNew");
  EXPECT_EQ(f.FileName, Path("a"));
  EXPECT_EQ(ReadAll(Path("a")), Text(3));
}

TEST_F(LargeFileTest, NamesThatOpenAsTheyStand) {
  struct Case {
    const char* name;
    bool stands;
  };
  const Case windows[] = {
      {"CON", true},   {"con", true},  {"CONOUT$", true},   {"conin$", true},         {"AUX", true},
      {"prn", true},   {"COM1", true}, {"lpt9", true},      {"\\\\.\\pipe\\x", true}, {"COM0", false},
      {"CONX", false}, {"LPT", false}, {"plain.txt", false}};
  const Case linux[] = {{"/dev/null", true},       {"/dev/stdout", true}, {"/dev/fd/1", true},
                        {"/proc/self/fd/1", true}, {"NUL", true},         {"plain.txt", false},
                        {"/dev/fdx", false}};
  if (IsWindows()) {
    for (const Case& c : windows) EXPECT_EQ(os::OpensAsItStands(c.name), c.stands) << c.name;
  } else {
    WriteAll(Path("plain.txt"), Text(3));
    std::filesystem::current_path(Path(""));
    for (const Case& c : linux) EXPECT_EQ(os::OpensAsItStands(c.name), c.stands) << c.name;
  }
}

// Linux's devices. (Windows builds leave such tests out rather than skip them: a skip starts a thread
// in GoogleTest there, see tests/CMakeLists.txt.)
#ifndef _WIN32
TEST_F(LargeFileTest, CreateNewLeavesDevicesInPlace) {
  TLargeFile f;
  f.CreateNew("/dev/null", 0);
  EXPECT_NE(f.Handle, os::kNoFile);
  f.Close();
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}
#endif

TEST_F(LargeFileTest, SeekFailures) {
  TLargeFile closed;
  EXPECT_EQ(ErrorOf([&] { closed.Seek(5); }), SystemError(kBadHandleCode));
  WriteAll(Path("a"), Text(10));
  TLargeFile f;
  f.Open(Path("a"), 0, 3);
  EXPECT_EQ(ErrorOf([&] { f.Seek(-1); }), SystemError(kNegativeSeekCode));
  EXPECT_EQ(f.Position, 3);
  EXPECT_EQ(f.Seek(1000), 1000);
  EXPECT_EQ(f.Position, 1000);
}

TEST_F(LargeFileTest, GetSizeAsksTheSystemAndNeverStores) {
  WriteAll(Path("a"), Text(10));
  TLargeFile f;
  f.Open(Path("a"), 0, 0);
  f.Size = 77;
  EXPECT_EQ(f.GetSize(), 10);
  EXPECT_EQ(f.Size, 77);
}

TEST_F(LargeFileTest, TruncateMarkEndsTheFileAtTheHandlesPositionOnClose) {
  for (std::int64_t mark : {-1, 0, 1}) {
    TLargeFile f;
    f.CreateNew(Path("t"), 0);
    std::uint32_t done = 0;
    ASSERT_EQ(os::Write(f.Handle, "0123456789", 10, &done), os::kOk);
    f.Seek(4);
    f.TruncateMark = mark;
    f.Close();
    EXPECT_EQ(ReadAll(Path("t")).size(), mark > 0 ? 4u : 10u) << mark;
  }
}

TEST_F(LargeFileTest, OsErrorMessages) {
  EXPECT_EQ(OsError(0).what(), std::string("A call to an OS function failed"));
  // The system's own text, its trailing full stop and line break removed.
  const std::string message = OsError(2).what();
  if (IsWindows()) {
    const std::string prefix = "System Error.  Code: 2.\r\n";
    ASSERT_GT(message.size(), prefix.size());
    EXPECT_EQ(message.substr(0, prefix.size()), prefix);
    EXPECT_GT(static_cast<unsigned char>(message.back()), 32);
    EXPECT_NE(message.back(), '.');
  } else {
    EXPECT_EQ(message, "System Error.  Code: 2.\r\nNo such file or directory");
  }
}

// Each failing system call of an opener, through the test seam, and the state it leaves.
TEST_F(LargeFileTest, OpenerFailureRows) {
  WriteAll(Path("a"), Text(10));
  {
    TLargeFile f;
    f.Size = 5;
    f.Position = 6;
    f.TruncateMark = 7;
    os::seam::FailNth(Call::Open, 1, kSomeCode);
    EXPECT_EQ(ErrorOf([&] { f.Open(Path("a"), 0, 0); }), SystemError(kSomeCode));
    EXPECT_EQ(f.Handle, os::kNoFile);
    EXPECT_EQ(f.FileName, "");
    EXPECT_EQ(std::tuple(f.Size, f.Position, f.TruncateMark), std::tuple(5, 6, 7));
  }
  {
    TLargeFile f;
    f.Size = 5;
    f.Position = 6;
    f.TruncateMark = 7;
    os::seam::FailNth(Call::GetSize, 1, 0);
    EXPECT_EQ(ErrorOf([&] { f.Open(Path("a"), 0, 0); }), "A call to an OS function failed");
    EXPECT_EQ(f.FileName, Path("a"));  // open on the new file
    EXPECT_EQ(std::tuple(f.Size, f.Position, f.TruncateMark), std::tuple(5, 0, 0));
  }
  {
    TLargeFile f;
    os::seam::FailNth(Call::Seek, 1, kOtherCode);
    EXPECT_EQ(ErrorOf([&] { f.Open(Path("a"), 0, 4); }), SystemError(kOtherCode));
    EXPECT_EQ(f.FileName, Path("a"));
    EXPECT_EQ(std::tuple(f.Size, f.Position), std::tuple(10, 0));
  }
  {
    TLargeFile f;
    f.Open(Path("a"), 0, 0);
    os::seam::FailNth(Call::GetSize, 1, kOtherCode);
    EXPECT_EQ(ErrorOf([&] { f.GetSize(); }), SystemError(kOtherCode));
  }
}

TEST_F(LargeFileTest, FileExistenceTest) {
  WriteAll(Path("file"), Text(1));
  std::filesystem::create_directory(Path("dir"));
  struct Case {
    const char* name;
    bool exists;
  };
  std::vector<Case> cases = {{"file", true}, {"dir", false}, {"missing", false}, {"file/below", false}};
  if (!IsWindows()) {
    std::filesystem::create_symlink(Path("file"), Path("to-file"));
    std::filesystem::create_symlink(Path("dir"), Path("to-dir"));
    std::filesystem::create_symlink(Path("gone"), Path("dangling"));
    // A link is judged by what it leads to: one that leads nowhere names no file (an input of that
    // name is not found), though the name itself is taken (an older output of that name is replaced).
    cases.insert(cases.end(), {{"to-file", true}, {"to-dir", false}, {"dangling", false}});
    EXPECT_TRUE(os::NameTaken(Path("dangling")));
    EXPECT_TRUE(os::NameTaken(Path("to-file")));
    EXPECT_FALSE(os::NameTaken(Path("to-dir")));
  }
  for (const Case& c : cases) EXPECT_EQ(os::FileExists(Path(c.name)), c.exists) << c.name;
  EXPECT_TRUE(os::NameTaken(Path("file")));
  EXPECT_FALSE(os::NameTaken(Path("missing")));
}

// A name the system refuses for its length is told apart from one that is merely absent, so that the
// commands can say which; no system takes a path of 40,000 characters.
TEST_F(LargeFileTest, NamesTooLongForTheSystem) {
  WriteAll(Path("file"), Text(1));
  const std::string tooLong = Path(std::string(40000, 'x'));
  EXPECT_FALSE(os::FileExists(tooLong));
  EXPECT_TRUE(os::NameTooLong(tooLong));
  for (const char* name : {"file", "missing", "-", "NUL"}) {
    const std::string path = name[0] == '-' || name[0] == 'N' ? std::string(name) : Path(name);
    EXPECT_FALSE(os::NameTooLong(path)) << name;
  }
}

// A handle that takes every write at the file's end can rewrite nothing: the file library treats it as a
// stream (a container there gets the size-unknown marker).
TEST_F(LargeFileTest, AHandleThatOnlyAppendsIsAStream) {
  WriteAll(Path("f"), Text(10));
  TLargeFile plain;
  plain.OpenFile(Path("f"), os::kOpenExisting, os::kGenericRead | os::kGenericWrite,
                 os::kFileShareRead | os::kFileShareWrite, 0);
  EXPECT_FALSE(os::IsStream(plain.Handle));
  const os::Handle appending = OpenToAppend(Path("f"));
  EXPECT_TRUE(os::IsStream(appending));
  os::Close(appending);
}

// A header written last lands where it was written, or the write is an error: a handle that takes every
// write at the file's end would put it after the data.
TEST_F(LargeFileTest, WriteInPlaceLandsWhereItIsWrittenOrRaises) {
  for (bool appending : {false, true}) {
    TLargeFile f;
    f.CreateNew(Path("c"), 0);
    std::uint32_t done = 0;
    ASSERT_EQ(os::Write(f.Handle, "........data", 12, &done), os::kOk);
    if (appending) {
      os::Close(f.Handle);
      f.Handle = OpenToAppend(Path("c"));
    }
    const std::string error = ErrorOf([&] { f.WriteInPlace(0, "HEADER!!", 8, "Test.Header"); });
    f.Close();
    if (appending) {
      EXPECT_EQ(error, "Header could not be written in place in Test.Header");
    } else {
      EXPECT_EQ(error, "(no error)");
      EXPECT_EQ(f.Position, 8);
      const std::string header = "HEADER!!data";
      EXPECT_EQ(ReadAll(Path("c")), Bytes(header.begin(), header.end()));
    }
  }
}

// Windows' share rules, between handles of one process (other processes: the command-line tests).
TEST_F(LargeFileTest, ShareRules) {
  WriteAll(Path("s"), Text(4));
  const std::uint32_t r = os::kGenericRead, rw = os::kGenericRead | os::kGenericWrite;
  const std::uint32_t shareR = os::kFileShareRead, shareRW = os::kFileShareRead | os::kFileShareWrite;
  struct Case {
    std::uint32_t firstAccess, firstShare, secondAccess, secondShare;
    bool allowed;
  };
  const Case cases[] = {
      {r, shareRW, r, shareRW, true},    // two readers that let others write
      {r, shareRW, rw, shareR, true},    // a writer next to a reader that allows writing
      {r, shareR, rw, shareRW, false},   // the first denies writing
      {rw, shareR, r, shareR, false},    // the second would deny the first's write access
      {rw, shareR, r, shareRW, true},    // Open next to CreateNew's handle
      {rw, shareR, rw, shareRW, false},  // the first lets others only read
  };
  for (const Case& c : cases) {
    TLargeFile first, second;
    first.OpenFile(Path("s"), os::kOpenExisting, c.firstAccess, c.firstShare, 0);
    const std::string error =
        ErrorOf([&] { second.OpenFile(Path("s"), os::kOpenExisting, c.secondAccess, c.secondShare, 0); });
    EXPECT_EQ(error, c.allowed ? "(no error)" : SystemError(kSharingViolationCode))
        << c.firstAccess << "/" << c.firstShare << " then " << c.secondAccess << "/" << c.secondShare;
  }
  // Once the handles are closed, the file can be opened exclusively and deleted again.
  TLargeFile last;
  last.OpenFile(Path("s"), os::kOpenExisting, rw, 0, 0);
  EXPECT_EQ(os::Remove(Path("s")), kSharingViolationCode);
  last.Close();
  EXPECT_EQ(os::Remove(Path("s")), os::kOk);
}

}  // namespace

namespace {

class NewFileTest : public FileTest {};

// Another run's deletion step, run at the very moment the new file's name appears, finds the file in use
// and leaves it: there is no moment at which a new file can be deleted unmarked.
TEST_F(NewFileTest, ANewFileCarriesItsMarksBeforeItsNameAppears) {
  WriteAll(Path("out"), Text(100));  // an older output, deleted by the first run's own deletion step
  bool seen = false, deleted = true;
  os::seam::OnCreated([&](const std::string& name) {
    seen = true;
    deleted = DeleteOlderFile(name);
  });
  TLargeFile out;
  out.CreateNew(Path("out"), 0);
  os::seam::Reset();
  std::uint32_t done = 0;
  EXPECT_EQ(os::Write(out.Handle, "mine", 4, &done), os::kOk);
  out.Close();
  EXPECT_TRUE(seen);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(ReadAll(Path("out")), (Bytes{'m', 'i', 'n', 'e'}));
}

}  // namespace
