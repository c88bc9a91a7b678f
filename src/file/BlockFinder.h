// Where a deflate block may begin inside a stream whose earlier blocks are not known: the parallel
// reader cuts a stream that has no empty stored blocks to cut behind (zlib's compress makes none) at
// such places. A header that a deflater makes is found; so, now and then, are bits inside other data that
// read as one, which costs time only: a region's output is used only once the region before it is proven
// to end exactly where the region begins.
#pragma once

#include <cstddef>
#include <cstdint>

namespace blocks {

// The most bytes a dynamic block's header can take: 3 + 14 bits, 19 code-length codes of 3 bits, and 316
// code lengths of at most 7 bits with their extra bits.
inline constexpr std::size_t kLongestHeader = 320;

// A region never begins with the stream's last block: a block found here is marked as not the last.
//
// Whether a block of dynamic Huffman codes begins at bit `bit` of `data` (`size` bytes may be read; the
// header must lie within them), whose header holds complete codes: the code-length code, code
// lengths that stay within their counts, a literal/length code with an end-of-block code, and a complete
// distance code. (inflate also takes a distance code of no code or of one code alone; a block that has
// one is not found, which costs a place to begin, never a wrong one.)
bool DynamicHeaderAt(const std::uint8_t* data, std::size_t size, std::int64_t bit);

// Whether a stored block begins at bit `bit`: its three header bits, the bits up to the next byte all
// zero, then a length whose complement follows it, and after its data (within `size` bytes) the header of
// a dynamic or a stored block.
bool StoredHeaderAt(const std::uint8_t* data, std::size_t size, std::int64_t bit);

// Whether a block that begins at bit `at` (a run of the blocks before stands there) is the one a search
// found at bit `next`: the same bit, or a stored block whose header either bit can begin. A stored block's
// three header bits and the bits up to the next byte are all 0, so where the block before ends in 0 bits a
// search sees the stored block begin early, and the data both read are the same bytes. Bits count from
// data[0]; `size` bytes may be read.
bool SameBlockStart(const std::uint8_t* data, std::size_t size, std::int64_t at, std::int64_t next);

// The first bit from `fromBit` up to (not including) `toBit` at which either kind of block begins; -1
// where none does.
std::int64_t FindBlockStart(const std::uint8_t* data, std::size_t size, std::int64_t fromBit,
                            std::int64_t toBit);

}  // namespace blocks
