// The compressed container: an 8-byte little-endian signed count of the uncompressed bytes, then one
// zlib stream (RFC 1950) up to the end of the file. Both writers and the reader go through here.
#pragma once

#include <cstdint>
#include <limits>

class TLargeFile;

// The header's size-unknown marker: the reader copies until the data end.
inline constexpr std::int64_t kSizeUnknown = 8;
// The header of a container still being written (or whose writing failed): a count no stream can
// reach, so that a reader ends with its end-of-data error instead of calling the data complete.
inline constexpr std::int64_t kIncompleteMarker = std::numeric_limits<std::int64_t>::max();

namespace container {

inline constexpr std::uint32_t kHeaderSize = 8;

void PutHeader(std::uint8_t* bytes, std::int64_t count);
std::int64_t GetHeader(const std::uint8_t* bytes);

// The header a container carries while its stream is written: the incomplete marker, replaced by the
// true count once the stream is finished; where the file cannot be rewritten (a pipe or device, a file
// opened to append), the size-unknown marker for good.
std::int64_t FirstHeader(const TLargeFile& file);

// Rewrites the header of the container that begins at `start` with the true `count` and leaves the file
// at `end`, the container's end. Nothing to do where the first header stays.
void FinishHeader(TLargeFile& file, std::int64_t start, std::int64_t count, std::int64_t end,
                  const char* where);

}  // namespace container
