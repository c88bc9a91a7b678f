// Memory blocks: allocation failure is an Error("Out of memory"), like every other failure.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "Error.h"
#include "os/os.h"

struct BlockDeleter {
  void operator()(std::uint8_t* block) const noexcept { os::FreeBlock(block); }
};
// A large block from the platform layer (on Linux 2 MiB-aligned, in huge pages where it can).
using Block = std::unique_ptr<std::uint8_t[], BlockDeleter>;

// The result of `make`, with a failed allocation turned into Error("Out of memory").
template <class Make>
auto OrOutOfMemory(Make make) -> decltype(make()) {
  try {
    return make();
  } catch (const std::bad_alloc&) {
    throw Error("Out of memory");
  }
}

// A block of `size` bytes whose contents are undefined until written (no zeroing of large caches).
inline Block NewBlock(std::size_t size) {
  void* block = os::AllocateBlock(size);
  if (block == nullptr) throw Error("Out of memory");
  return Block(static_cast<std::uint8_t*>(block));
}

// zlib's own memory comes from the platform layer too.
inline voidpf ZlibAlloc(voidpf, uInt items, uInt size) {
  return items != 0 && size > SIZE_MAX / items ? nullptr : os::AllocateBlock(std::size_t{items} * size);
}
inline void ZlibFree(voidpf, voidpf block) {
  os::FreeBlock(block);
}
// The message for a failed zlib call: "Out of memory" when memory was what it lacked, as for every
// other allocation.
inline const char* ZlibFailure(int result, const char* otherwise) {
  return result == Z_MEM_ERROR ? "Out of memory" : otherwise;
}
