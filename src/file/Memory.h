// Memory blocks: allocation failure is an Error("Out of memory"), like every other failure.
#pragma once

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
