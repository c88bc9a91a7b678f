// Any bytes packed at any level through any cache size, then read back through the container reader:
// what comes back is exactly what was packed, and the header holds its length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libLargeCachedFile.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchFile file("pack_round_trip.qx4");
  if (size < 2) return 0;
  const int level = data[0] % 10;
  const std::uint32_t cache = 1 + data[1] % 128;
  const std::uint8_t* payload = data + 2;
  const std::size_t length = size - 2;

  TLargeCachedFile writer(cache);
  writer.CreateNewZip(file.Path(), level);
  for (std::size_t at = 0; at < length;) {
    // Chunk sizes from the data themselves, so that every split is tried.
    const std::uint32_t n =
        std::min<std::uint32_t>(1 + payload[at] % cache, static_cast<std::uint32_t>(length - at));
    writer.WriteBuffer(payload + at, n);
    at += n;
  }
  writer.Close();

  TLargeCachedFile reader(cache);
  reader.OpenRead(file.Path(), 0);
  if (reader.Size != static_cast<std::int64_t>(length)) std::abort();
  std::vector<std::uint8_t> back(length);
  for (std::size_t at = 0; at < length;) {
    const std::uint32_t n = std::min<std::uint32_t>(cache, static_cast<std::uint32_t>(length - at));
    reader.ReadBuffer(back.data() + at, n);
    at += n;
  }
  if (length > 0 && std::memcmp(back.data(), payload, length) != 0) std::abort();
  return 0;
}
