// Any bytes as a container file, read through a small cache in mixed chunk sizes, with the header's
// size and in a size-guessing run. Every outcome must be data or an Error: no crash, no endless loop,
// no read out of bounds.
#include <algorithm>
#include <cstdint>

#include "Error.h"
#include "libLargeCachedFile.h"
#include "scratch.h"

namespace {

void ReadAll(const std::string& path, bool guess, const std::uint8_t* chunks, std::size_t nChunks) {
  TLargeCachedFile f(64);
  f.OpenRead(path, 0);
  f.Size = guess ? std::int64_t{1} << 40 : std::min<std::int64_t>(f.Size, 1 << 20);
  std::uint8_t out[64];
  for (std::size_t i = 0; f.Position < f.Size && f.Position < (1 << 20); ++i) {
    const std::uint32_t n = nChunks ? 1 + chunks[i % nChunks] % 64 : 64;
    if (f.Position + n > f.Size) break;
    f.ReadBuffer(out, n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchFile file("read_container.qx4");
  // The first bytes choose the chunk sizes; the rest is the file.
  const std::size_t nChunks = size > 0 ? data[0] % 8 : 0;
  if (size < 1 + nChunks) return 0;
  file.Write(data + 1 + nChunks, size - 1 - nChunks);
  for (bool guess : {false, true}) {
    try {
      ReadAll(file.Path(), guess, data + 1, nChunks);
    } catch (const Error&) {
    }
  }
  return 0;
}
