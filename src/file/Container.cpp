#include "Container.h"

#include <cstring>

#include "libLargeFile.h"
#include "os/os.h"

namespace container {

void PutHeader(std::uint8_t* bytes, std::int64_t count) {
  auto v = static_cast<std::uint64_t>(count);
  for (std::uint32_t i = 0; i < kHeaderSize; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::int64_t GetHeader(const std::uint8_t* bytes) {
  std::uint64_t v = 0;
  for (std::uint32_t i = 0; i < kHeaderSize; ++i) v |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return static_cast<std::int64_t>(v);
}

std::int64_t WriteFirstHeader(TLargeFile& file, const std::string& name, const std::uint8_t* rest,
                              std::uint32_t restCount, const char* where) {
  const std::int64_t start = file.Position;
  std::uint8_t bytes[2 * kHeaderSize];
  if (!file.Stream && os::IsStandardStreamName(name)) {
    // The marker's first byte, then its seven zero bytes from the same position again. In place the
    // second step covers the first and the header below covers both; at the file's end the two steps
    // make the whole marker, one after the other.
    PutHeader(bytes, kSizeUnknown);
    file.Write(bytes, 1, where);
    file.Seek(start);
    file.Write(bytes + 1, kHeaderSize - 1, where);
    const std::int64_t landed = os::CurrentPosition(file.Handle);
    if (landed != start + kHeaderSize - 1) {
      file.Stream = true;
      file.Position = file.Size = landed;
      if (restCount > 0) file.Write(rest, restCount, where);
      return landed - kHeaderSize;
    }
    file.Seek(start);
  }
  PutHeader(bytes, file.Stream ? kSizeUnknown : kIncompleteMarker);
  if (restCount > 0) std::memcpy(bytes + kHeaderSize, rest, restCount);
  file.Write(bytes, kHeaderSize + restCount, where);
  return start;
}

void FinishHeader(TLargeFile& file, std::int64_t start, std::int64_t count, std::int64_t end,
                  const char* where) {
  if (file.Stream) return;  // its header is the size-unknown marker, written first
  std::uint8_t header[kHeaderSize];
  PutHeader(header, count);
  file.WriteInPlace(start, header, sizeof header, where);
  file.Seek(end);
}

}  // namespace container
