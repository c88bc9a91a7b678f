// The compressed container: an 8-byte little-endian signed count of the uncompressed bytes, then one
// zlib stream (RFC 1950) up to the end of the file. Both writers and the reader go through here.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

class TLargeFile;

// The header's size-unknown marker: the reader copies until the data end.
inline constexpr std::int64_t kSizeUnknown = 8;
// The header of a container still being written (or whose writing failed): a count no stream can
// reach, so that a reader ends with its end-of-data error instead of calling the data complete.
inline constexpr std::int64_t kIncompleteMarker = std::numeric_limits<std::int64_t>::max();

namespace container {

inline constexpr std::uint32_t kHeaderSize = 8;

// The two bytes that begin the zlib stream, as inflate takes them: deflate, a window of at most 32 KiB,
// check bits that make the pair a multiple of 31, and no preset dictionary (a container has none to give).
inline bool ZlibHeaderAccepted(std::uint8_t cmf, std::uint8_t flg) {
  return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0 && (flg & 0x20) == 0;
}

void PutHeader(std::uint8_t* bytes, std::int64_t count);
std::int64_t GetHeader(const std::uint8_t* bytes);

// Writes the first bytes of a container that begins where `file` stands, `file` having been created as
// `name`: its header, then `rest` (at most 8 bytes). The header is the incomplete marker, which the true
// count replaces once the stream is finished, or where the file cannot be rewritten (a pipe or device, a
// file opened to append: Stream) the size-unknown marker for good. A standard stream may take every
// write at its file's end although the system does not show it (under Wine, a Linux descriptor opened to
// append): there the marker's own bytes, written in two steps from one position, tell where writes land,
// and such a file becomes a Stream. Returns where the container begins.
std::int64_t WriteFirstHeader(TLargeFile& file, const std::string& name, const std::uint8_t* rest,
                              std::uint32_t restCount, const char* where);

// Rewrites the header of the container that begins at `start` with the true `count` and leaves the file
// at `end`, the container's end; raises where the header does not land in its place. Nothing to do where
// the first header stays.
void FinishHeader(TLargeFile& file, std::int64_t start, std::int64_t count, std::int64_t end,
                  const char* where);

}  // namespace container
