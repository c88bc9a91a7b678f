// Any bytes as a container, read through both inflate engines of this build (the faster one with zlib
// behind it, taking over from the start or from an access point, and zlib alone) on one thread, and on
// several threads (regions inflated on other threads, with either engine: those that stand alone, and
// those that begin at a block a search finds, inflated twice with made-up windows), with any
// sequence of read sizes and changes of Size: all must deliver the same bytes and raise the same errors
// at the same reads, and agree on whether the stream was complete.
//
// One difference is known and left out: ISA-L accepts Huffman code sets that zlib rejects as incomplete
// or over-subscribed. Only crafted streams have them; zlib's own message tells such a stream.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Error.h"
#include "libLargeCachedFile.h"
#include "scratch.h"

namespace {

// What one step gave: the bytes delivered, or the error's message.
std::string Outcome(TLargeCachedFile& f, std::uint32_t count) {
  std::vector<std::uint8_t> out(count);
  try {
    f.ReadBuffer(out.data(), count);
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
  return std::string(out.begin(), out.end());
}

std::string Completeness(TLargeCachedFile& f) {
  try {
    f.VerifyComplete();
  } catch (const Error& e) {
    return e.what();
  }
  return "complete";
}

// True when zlib refuses the stream for a code set that ISA-L takes.
bool HasACodeSetZlibRefuses(const std::uint8_t* stream, std::size_t size) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) std::abort();
  std::vector<std::uint8_t> out(1 << 16);
  z.next_in = const_cast<Bytef*>(stream);
  z.avail_in = static_cast<uInt>(size);
  int result = Z_OK;
  while (result == Z_OK) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    result = inflate(&z, Z_NO_FLUSH);
    if (result == Z_BUF_ERROR && z.avail_out != out.size()) result = Z_OK;
  }
  const std::string message = z.msg != nullptr ? z.msg : "";
  inflateEnd(&z);
  return result == Z_DATA_ERROR &&
         (message == "invalid code lengths set" || message == "invalid literal/lengths set" ||
          message == "invalid distances set" || message == "invalid bit length repeat" ||
          message == "invalid code -- missing end-of-block");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchFile file("inflate_engines.qx4");
  // Byte 0: how many step bytes follow (its low 5 bits), and how often the faster engine leaves an
  // access point (its high 3 bits: from every block it can to never); then the steps; the rest is the
  // file.
  if (size < 1) return 0;
  const std::size_t nSteps = data[0] % 32;
  static constexpr std::int64_t kIntervals[] = {1, 1, 64, 300, 1000, 5000, 40000, std::int64_t{1} << 40};
  const std::int64_t interval = kIntervals[data[0] / 32];
  if (size < 1 + nSteps) return 0;
  const std::uint8_t* steps = data + 1;
  const std::uint8_t* content = data + 1 + nSteps;
  const std::size_t contentSize = size - 1 - nSteps;
  if (contentSize > 8 && HasACodeSetZlibRefuses(content + 8, contentSize - 8)) return 0;
  file.Write(content, contentSize);

  constexpr std::uint32_t kCache = 64;
  TLargeCachedFile fast(kCache), zlibOnly(kCache), parallel(kCache);
  zlibOnly.AllowFastInflate = false;
  zlibOnly.InflateThreads = fast.InflateThreads = 1;
  fast.AccessPointInterval = interval;
  // On 2 or 3 threads, with regions of 64 to 512 bytes of output, with either engine.
  parallel.InflateThreads = 2 + data[0] % 2;
  parallel.InflatePartSize = 64u << (data[0] / 32 % 4);
  parallel.AllowFastInflate = data[0] / 128 == 0;
  parallel.AccessPointInterval = interval;
  TLargeCachedFile* readers[] = {&fast, &zlibOnly, &parallel};
  for (TLargeCachedFile* r : readers) r->OpenRead(file.Path(), 0);
  for (std::size_t i = 0; i < 200 && fast.Position < (1 << 20); ++i) {
    const std::uint8_t step = nSteps ? steps[i % nSteps] : 0x3f;
    if (step >= 0xf0) {
      // The owner sets a new limit: a little further, or a size-guessing run's.
      const std::int64_t size = step == 0xff ? std::int64_t{1} << 40 : fast.Position + (step & 0x0f) * 37;
      for (TLargeCachedFile* r : readers) r->Size = size;
      continue;
    }
    const std::uint32_t count = 1 + step % kCache;
    const std::string a = Outcome(fast, count), b = Outcome(zlibOnly, count), c = Outcome(parallel, count);
    if (a != b || c != b) std::abort();
    if (a.rfind("error: ", 0) == 0 && a.find("Read below file end") == std::string::npos) break;
  }
  const std::string complete = Completeness(zlibOnly);
  if (Completeness(fast) != complete || Completeness(parallel) != complete) std::abort();
  return 0;
}
