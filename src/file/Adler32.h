// Adler-32 in the widest vector code the processor runs: AVX-512 with VNNI or AVX2 on x86-64, else
// zlib's own. The value is zlib's adler32 for the same bytes, whichever code computes it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace adler {

enum class Code { Plain, Avx2, Avx512Vnni };  // Plain: zlib's adler32

// Whether this processor (and its system) runs `code`; Plain runs everywhere.
bool Runs(Code code);

// The Adler-32 of `size` bytes at `data`, continued from `adler` (1 for none yet), in `code`, which
// must run here.
std::uint32_t UpdateWith(Code code, std::uint32_t adler, const std::uint8_t* data, std::size_t size);

// The same in the widest code that runs here.
std::uint32_t Update(std::uint32_t adler, const std::uint8_t* data, std::size_t size);

}  // namespace adler
