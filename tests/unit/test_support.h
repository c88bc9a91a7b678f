// Real files in a fresh temporary folder per test, and containers made with the real zlib.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "FastInflate.h"

class TLargeCachedFile;

using Bytes = std::vector<std::uint8_t>;

// The codes the platform leaves for these failures.
#ifdef _WIN32
inline constexpr std::uint32_t kNotFoundCode = 2;           // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t kBadHandleCode = 6;          // ERROR_INVALID_HANDLE
inline constexpr std::uint32_t kNegativeSeekCode = 131;     // ERROR_NEGATIVE_SEEK
inline constexpr std::uint32_t kSharingViolationCode = 32;  // ERROR_SHARING_VIOLATION
#else
inline constexpr std::uint32_t kNotFoundCode = 2;           // ENOENT
inline constexpr std::uint32_t kBadHandleCode = 9;          // EBADF
inline constexpr std::uint32_t kNegativeSeekCode = 22;      // EINVAL
inline constexpr std::uint32_t kSharingViolationCode = 16;  // EBUSY
#endif
// AddressSanitizer, as GCC (__SANITIZE_ADDRESS__) and clang (__has_feature) announce it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

constexpr bool IsWindows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

// Arbitrary codes for the test seam to fail calls with.
inline constexpr std::uint32_t kSomeCode = 5, kOtherCode = 28;

// The OS error's message for `code`, with the platform's text for it.
std::string SystemError(std::uint32_t code);
// The same for an errno-style code of the run-time library (a thread that cannot start), with its text.
std::string RunTimeError(int code);

// Captures what the process writes to standard output while it lives.
class CaptureStdout {
 public:
  explicit CaptureStdout(const std::string& path);
  ~CaptureStdout();
  std::string Text();  // ends the capture

 private:
  std::string path_;
  std::uintptr_t saved_ = 0;
  bool done_ = false;
};

// A temporary folder that lives as long as the test; the platform layer's test seam is cleared
// before and after each test.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

// A handle of an existing file that takes every write at its end, whatever its position: opened to
// append (Linux), or with the right to append alone (Windows); a handle of the platform layer.
std::uintptr_t OpenToAppend(const std::string& path);

Bytes ReadAll(const std::string& path);
void WriteAll(const std::string& path, const Bytes& data);
// `n` bytes that compress well, or (incompressible) that zlib cannot shrink.
Bytes Text(std::size_t n);
Bytes Noise(std::size_t n, std::uint32_t seed = 1);
// Words of a made-up language, some far more common than others: deflate's usual ratio (about 3 to 1),
// many blocks of dynamic codes, and matches at every distance.
Bytes Words(std::size_t n, std::uint32_t seed = 1);
// Pieces of 30 KiB, each the one before with 2% of its bytes changed: after any place in its stream,
// bytes keep coming from the 32 KiB before it.
Bytes Drifting(std::size_t n, std::uint32_t seed = 1);
// A zlib stream made by compress2, optionally with a preset dictionary.
Bytes ZlibStream(const Bytes& data, int level = 6);
Bytes ZlibStreamWithDictionary(const Bytes& data, const Bytes& dictionary);
// A zlib stream with a chosen window (9 to 15 bits) and, when given, a preset dictionary; a small
// memLevel makes small blocks, and Z_FIXED as the strategy blocks of fixed codes.
Bytes ZlibStreamWith(const Bytes& data, int level, int windowBits, const Bytes& dictionary = {},
                     int memLevel = 8, int strategy = 0);
// A zlib stream with a flush (Z_SYNC_FLUSH, Z_FULL_FLUSH) after every `every` bytes of data.
Bytes ZlibStreamFlushed(const Bytes& data, int level, std::size_t every, int flush);
// Where each deflate block of a zlib stream ends (but the last): the offset of the next byte to read,
// the bits of the byte before it that belong to the next block, and the output so far.
struct BlockEnd {
  std::size_t Next;
  int Bits;
  std::size_t Out;
};
std::vector<BlockEnd> BlockEnds(const Bytes& stream);
// An 8-byte little-endian header followed by `stream`.
Bytes Container(std::int64_t header, const Bytes& stream);
// A zlib stream of one stored block (hand-made, so that its layout in the file is known exactly).
Bytes StoredStream(const Bytes& data);

// Fast region runs made while it lives take the verdict `verdict` on their engine's ends.
class ForcedVerdict {
 public:
  explicit ForcedVerdict(TRegionRun::Verdict verdict) { TRegionRun::ForceVerdict(verdict); }
  ~ForcedVerdict() { TRegionRun::ForceVerdict(TRegionRun::Verdict::Checked); }
  ForcedVerdict(const ForcedVerdict&) = delete;
  ForcedVerdict& operator=(const ForcedVerdict&) = delete;
};

// The message of the Error that `f` raises, or "(no error)".
template <class F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// What a read gave, as its count and Adler-32.
std::string Summary(const std::uint8_t* bytes, std::uint32_t count);
// Two lists of reads (ReadTrace) the same, else the first read that differs.
::testing::AssertionResult SameReads(const std::vector<std::string>& got,
                                     const std::vector<std::string>& expected);

// How ReadTrace reads a container.
struct TReads {
  std::uint32_t Cache = 64;  // the cache's size, and the most a read asks for
  // Reads of 1 to Cache bytes in an order that this seed makes; 0: reads of a whole cache, the last one
  // shorter.
  std::uint32_t Seed = 0;
  bool UpTo = false;      // with ReadUpTo, as far as a read that gives nothing; else with ReadBuffer
  std::int64_t Size = 0;  // set as Size after OpenRead, unless 0
  std::function<void()> AfterOpen = {};                     // runs right after OpenRead
  std::function<void(const TLargeCachedFile&)> After = {};  // looks at the reader at the end
};

// Every read of the container at `path` and its result, the bytes' Summary or the error's message, as
// far as the first error, then the verdict on completeness: what a reader that `setUp` prepares before
// OpenRead makes of it.
std::vector<std::string> ReadTrace(const std::string& path,
                                   const std::function<void(TLargeCachedFile&)>& setUp, const TReads& reads);
// The trace of reads of whole caches that give `data` and end with a sound verdict.
std::vector<std::string> WholeCacheTrace(const Bytes& data, std::uint32_t cache);
