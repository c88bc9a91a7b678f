// Times each role that reading one deflate stream on several threads takes, on this machine and one
// thread, and prints them as JSON for bench/model.py:
//
//   roles CONTAINER [CUTS]
//
// The container's stream is inflated whole once (a worker's run with its window known), its output's
// Adler-32 taken and copied out in pieces as the reading thread hands regions over; the reading thread's
// scan for places behind an empty stored block (with their trials) goes over the compressed data; at
// CUTS places spread over the stream (16 by default) a block is sought as a worker seeks a region's
// start, and the region from there is inflated twice with the two made-up windows until the bytes that
// name the window end (or the second run's room, 1 MiB of output, is full), those bytes then made exact.
// Every figure is CPU time per byte of the data it works on: compressed bytes for the scan and the runs,
// output bytes for the rest.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "file/BlockFinder.h"
#include "file/CutFinder.h"
#include "file/FastInflate.h"
#include "file/TwoWindows.h"
#include "os/os.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The part size regions aim at by default, and the room of a region's second run (as in the reader).
constexpr std::uint32_t kTarget = 2 << 20;
constexpr std::uint32_t kGuessRoom = 1 << 20;
constexpr std::uint32_t kTwiceStep = 32 * 1024;
constexpr std::uint32_t kSearchReach = 64 * 1024;
// A region cut at a sought block aims at 1.5 times the part size of output, in a room of 2.25 times it.
constexpr std::uint32_t kRegionOutput = kTarget * 3 / 2, kRegionRoom = kTarget * 9 / 4;

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Inflates `in` from bit `startBit` after `window` into `out` (its room `room`) in steps of `step`:
// the bytes given.
std::uint32_t InflateInto(TRegionRun& run, const std::uint8_t* in, std::uint32_t inSize, unsigned startBit,
                          const std::uint8_t* window, std::uint32_t windowSize, std::uint8_t* out,
                          std::uint32_t room, std::uint32_t step) {
  run.Start(in, inSize, startBit, window, windowSize);
  std::uint32_t at = 0;
  for (;;) {
    std::uint32_t given = 0;
    const TRegionRun::Status status = run.Inflate(out + at, std::min(step, room - at), given);
    at += given;
    if (status != TRegionRun::Status::RoomFilled || at == room) return at;
  }
}

// The first block a worker finds from compressed byte `at` on, in bits; -1 where none is (as the reader
// searches: over the search's reach, with the longest header after it, within the data).
std::int64_t SearchAt(const Bytes& stream, std::size_t at) {
  const std::size_t seen = std::min<std::size_t>(stream.size() - at, kSearchReach + blocks::kLongestHeader);
  const std::size_t reach = std::min<std::size_t>(seen, kSearchReach);
  return blocks::FindBlockStart(stream.data() + at, seen, 0, 8 * static_cast<std::int64_t>(reach));
}

struct TTimes {
  double Twice = 0, Resolve = 0, Once = 0, Adler = 0, Copy = 0;
  std::uint64_t TwiceCompressed = 0, Unknown = 0, Persisting = 0, OnceCompressed = 0, OnceOutput = 0;
};

// At compressed byte `at`: the block a worker seeks there, the region from it inflated twice with the two
// made-up windows until the bytes that name the window end, those bytes made exact (with some 32 KiB: the
// work is the same); then the region's run with its window known (a region's output), its Adler-32, and
// its output copied out in 1 MiB pieces.
void TimeRegion(const Bytes& stream, std::size_t at, TRegionRun& a, TRegionRun& b, Bytes& outA, Bytes& outB,
                Bytes& region, Bytes& piece, TTimes& times) {
  const std::uint8_t* data = stream.data() + at;
  const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(stream.size() - at, 8u << 20));
  const std::int64_t found = SearchAt(stream, at);
  if (found < 0) return;
  const std::uint8_t* in = data + found / 8;
  const auto inSize = static_cast<std::uint32_t>(size - found / 8);
  const auto bit = static_cast<unsigned>(found % 8);
  double t = Seconds();
  a.Start(in, inSize, bit, twowindows::WindowA(), twowindows::kWindow);
  b.Start(in, inSize, bit, twowindows::WindowB(), twowindows::kWindow);
  std::uint32_t out = 0, known = 0;
  bool faded = false;
  while (out < kGuessRoom) {
    std::uint32_t given = 0, same = 0;
    const TRegionRun::Status status = a.Inflate(outA.data() + out, kTwiceStep, given);
    b.Inflate(outB.data() + out, given, same);
    known =
        std::max(known, twowindows::EndOfLastDifference(outA.data() + out, outB.data() + out, given, out));
    out += given;
    if (out - known >= twowindows::kWindow) {
      faded = true;
      break;
    }
    if (status != TRegionRun::Status::RoomFilled) break;
  }
  times.Twice += Seconds() - t;
  times.TwiceCompressed += a.Taken();
  t = Seconds();
  twowindows::Resolve(outA.data(), outB.data(), known, twowindows::WindowB(), twowindows::kWindow);
  times.Resolve += Seconds() - t;
  times.Unknown += known;
  times.Persisting += faded ? 0 : 1;

  t = Seconds();
  const std::uint32_t output = InflateInto(a, in, inSize, bit, twowindows::WindowA(), twowindows::kWindow,
                                           region.data(), kRegionOutput, kRegionOutput);
  times.Once += Seconds() - t;
  times.OnceCompressed += a.Taken();
  times.OnceOutput += output;
  t = Seconds();
  volatile std::uint32_t adler = FastInflate::Adler32(1, region.data(), output);
  (void)adler;
  times.Adler += Seconds() - t;
  t = Seconds();
  for (std::uint32_t from = 0; from < output; from += 1 << 20) {
    std::memcpy(piece.data(), region.data() + from, std::min<std::uint32_t>(1 << 20, output - from));
    asm volatile("" : : "r"(piece.data()) : "memory");
  }
  times.Copy += Seconds() - t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: roles CONTAINER [CUTS]\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const Bytes container((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (container.size() < 16) {
    std::fprintf(stderr, "roles: %s is no container\n", argv[1]);
    return 1;
  }
  const int cuts = std::max(argc > 2 ? std::atoi(argv[2]) : 16, 1);
  if ((container[9] & 0x20) != 0) {  // a preset dictionary's id after the zlib header
    std::fprintf(stderr, "roles: %s has a preset dictionary\n", argv[1]);
    return 1;
  }
  // The raw deflate data, behind the container's size and the zlib header.
  const Bytes stream(container.begin() + 10, container.end());
  const auto compressed = static_cast<std::uint32_t>(stream.size());

  std::uint64_t size = 0;
  std::memcpy(&size, container.data(), 8);
  double t = 0;

  // Memory a slot takes, written for the first time (the system clears each page first).
  constexpr std::size_t kFresh = std::size_t{64} << 20;
  void* fresh = os::AllocateBlock(kFresh);
  if (fresh == nullptr) return 1;
  t = Seconds();
  std::memset(fresh, 1, kFresh);
  const double freshSeconds = Seconds() - t;
  os::FreeBlock(fresh);

  // The reading thread's scan for places behind an empty stored block, with their trials.
  TCutFinder finder(kTarget, kTarget + kTarget / 4, 64 * 1024, true);
  t = Seconds();
  std::uint32_t places = 0;
  for (std::int64_t from = 0; from < compressed;) {
    const std::int64_t place = finder.Find(stream.data() + from, from, compressed, compressed);
    if (place < 0) break;
    ++places;
    from = place;
  }
  const double scanSeconds = Seconds() - t;

  // At each cut: the search a worker makes for the region's first block, and the region's runs.
  TRegionRun a(true), b(true);
  Bytes outA(kGuessRoom + kTwiceStep), outB(kGuessRoom + kTwiceStep), region(kRegionRoom), piece(1 << 20);
  TTimes times;
  double searchSeconds = 0;
  for (int i = 1; i <= cuts; ++i) {
    const std::size_t at = stream.size() * static_cast<std::size_t>(i) / static_cast<std::size_t>(cuts + 1);
    t = Seconds();
    volatile std::int64_t found = SearchAt(stream, at);
    searchSeconds += Seconds() - t;
    (void)found;
    TimeRegion(stream, at, a, b, outA, outB, region, piece, times);
  }
  const auto per = [](double seconds, std::uint64_t bytes) {
    return bytes > 0 ? seconds / static_cast<double>(bytes) : 0.0;
  };

  std::printf(
      "{\"compressed\": %u, \"output\": %llu, \"cuts\": %d, \"places\": %u,\n"
      " \"once_s_per_compressed\": %.4e, \"once_ratio\": %.3f, \"adler_s_per_output\": %.4e,\n"
      " \"copy_s_per_output\": %.4e, \"scan_s_per_compressed\": %.4e, \"search_s\": %.4e,\n"
      " \"twice_s_per_compressed\": %.4e, \"twice_compressed_per_cut\": %.0f,\n"
      " \"resolve_s_per_unknown\": %.4e, \"unknown_per_cut\": %.0f, \"persisting_cuts\": %llu,\n"
      " \"fresh_s_per_byte\": %.4e}\n",
      compressed, static_cast<unsigned long long>(size), cuts, places, per(times.Once, times.OnceCompressed),
      times.OnceCompressed > 0
          ? static_cast<double>(times.OnceOutput) / static_cast<double>(times.OnceCompressed)
          : 0.0,
      per(times.Adler, times.OnceOutput), per(times.Copy, times.OnceOutput), scanSeconds / compressed,
      searchSeconds / cuts, per(times.Twice, times.TwiceCompressed),
      static_cast<double>(times.TwiceCompressed) / cuts, per(times.Resolve, times.Unknown),
      static_cast<double>(times.Unknown) / cuts, static_cast<unsigned long long>(times.Persisting),
      freshSeconds / static_cast<double>(kFresh));
  return 0;
}
