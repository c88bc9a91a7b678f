// Memory blocks: allocation failure is an Error("Out of memory"), like every other failure.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>

#include "Error.h"
#include "os/os.h"

struct BlockDeleter {
  void operator()(std::uint8_t* block) const noexcept { os::FreeBlock(block); }
};
// A large block from the platform layer (on Linux 2 MiB-aligned, in huge pages where it can).
using Block = std::unique_ptr<std::uint8_t[], BlockDeleter>;

inline constexpr const char* kOutOfMemory = "Out of memory";

// A failure for want of memory: a failed allocation, or the Error made of one.
inline bool IsOutOfMemory(const std::exception& e) {
  return dynamic_cast<const std::bad_alloc*>(&e) != nullptr ||
         (dynamic_cast<const Error*>(&e) != nullptr && std::string_view(e.what()) == kOutOfMemory);
}

// The result of `make`, with a failed allocation turned into Error("Out of memory").
template <class Make>
auto OrOutOfMemory(Make make) -> decltype(make()) {
  try {
    return make();
  } catch (const std::bad_alloc&) {
    throw Error(kOutOfMemory);
  }
}

// A block of `size` bytes whose contents are undefined until written (no zeroing of large caches).
inline Block NewBlock(std::size_t size) {
  void* block = os::AllocateBlock(size);
  if (block == nullptr) throw Error(kOutOfMemory);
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
  return result == Z_MEM_ERROR ? kOutOfMemory : otherwise;
}
