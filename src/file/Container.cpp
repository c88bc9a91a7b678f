#include "Container.h"

#include "libLargeFile.h"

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

std::int64_t FirstHeader(const TLargeFile& file) {
  return file.Stream ? kSizeUnknown : kIncompleteMarker;
}

void FinishHeader(TLargeFile& file, std::int64_t start, std::int64_t count, std::int64_t end,
                  const char* where) {
  if (file.Stream) return;  // its header is the size-unknown marker, written first
  file.Seek(start);
  std::uint8_t header[kHeaderSize];
  PutHeader(header, count);
  file.Write(header, sizeof header, where);
  file.Seek(end);
}

}  // namespace container
