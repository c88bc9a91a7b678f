// Memory blocks: allocation failure is an Error("Out of memory"), like every other failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "Error.h"

// A block of `size` bytes whose contents are undefined until written (no zeroing of large caches).
inline std::unique_ptr<std::uint8_t[]> NewBlock(std::size_t size) {
  try {
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]);
  } catch (const std::bad_alloc&) {
    throw Error("Out of memory");
  }
}
