// Extracts a container made by qx4pack (or by TLargeCachedFile::CreateNewZip) into a plain file, as qx4
// does, without its console: extract container outfile
#include <qx4/libLargeCachedFile.h>

#include <algorithm>
#include <cstdio>
#include <limits>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: extract container outfile\n");
    return 2;
  }
  constexpr std::uint32_t kCache = 7340032;  // one call moves at most one cache's worth
  try {
    TLargeCachedFile input(kCache), output(kCache);
    input.OpenRead(argv[1], 0);  // reads the header into Size
    output.CreateNew(argv[2]);
    // The size-unknown marker: read until the data end. Otherwise exactly the header's count.
    const bool unknown = input.Size == kSizeUnknown;
    if (unknown) input.Size = std::numeric_limits<std::int64_t>::max();
    const Block chunk = NewBlock(kCache);
    for (std::int64_t copied = 0; copied < input.Size;) {
      const auto want = static_cast<std::uint32_t>(std::min<std::int64_t>(input.Size - copied, kCache));
      const std::uint32_t got =
          unknown ? input.ReadUpTo(chunk.get(), want) : input.ReadBuffer(chunk.get(), want);
      if (got == 0) break;
      output.WriteBuffer(chunk.get(), got);
      copied += got;
    }
    input.VerifyComplete();  // a stream cut short is no success
    output.Close();          // writes the last cached block: its failure is raised here, not lost
    input.Close();
  } catch (const Error& e) {
    std::fprintf(stderr, "extract: %s\n", e.what());
    return 1;
  }
  return 0;
}
