// How a TLargeCachedFile reads a container: the settings its owner may change before OpenRead, taken
// there as one value and checked.
#pragma once

#include <cstdint>

#include "Threads.h"

struct TInflateOptions {
  // The faster engine leaves a point where zlib can take over about every this many bytes of output.
  static constexpr std::int64_t kPointInterval = std::int64_t{8} << 20;
  // The output a region of the parallel reader aims at (see the README for why this size).
  static constexpr std::uint32_t kDefaultPartSize = 2 << 20;
  // Regions smaller than this find no place to cut; larger ones need slots beyond any sensible memory.
  static constexpr std::uint32_t kSmallestPartSize = 64;
  static constexpr std::uint32_t kLargestPartSize = 256 << 20;

  // False: zlib alone inflates (tests compare the two engines).
  bool AllowFastInflate = true;
  // At least 1 (tests make it small, so that zlib takes over from a point on small files).
  std::int64_t AccessPointInterval = kPointInterval;
  // 0: as many as the processors this process may use, at most kLargestThreadCount; 1: the calling
  // thread alone; at most kLargestThreadCount.
  std::uint32_t InflateThreads = 0;
  // kSmallestPartSize to kLargestPartSize (tests make it small, so that small files have several).
  std::uint32_t InflatePartSize = kDefaultPartSize;

  // Raises "Invalid <field> in TLargeCachedFile.OpenRead" for a value the reader cannot use.
  void Check() const;
  // The threads to read with.
  std::uint32_t Threads() const;
};
