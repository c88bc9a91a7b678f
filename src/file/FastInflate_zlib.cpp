// The zlib build: no faster engine, zlib inflates everything.
#include <zlib.h>

#include <algorithm>

#include "FastInflate.h"

std::unique_ptr<FastInflate> FastInflate::Create() {
  return nullptr;
}

std::string FastInflate::Name() {
  return {};
}

std::uint32_t FastInflate::Adler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
  // zlib takes a length of at most 4 GiB - 1 at a time.
  while (size > 0) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    adler = static_cast<std::uint32_t>(adler32(adler, data, n));
    data += n;
    size -= n;
  }
  return adler;
}
