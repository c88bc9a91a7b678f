/*
 * Validates the inflate settings, throwing at the first bad one, and works out the thread count.
 */
#include "InflateOptions.h"

#include <algorithm>

#include "Error.h"
#include "os/os.h"

void TInflateOptions::Check() const {
  if (AccessPointInterval < 1) throw Error("Invalid AccessPointInterval in TLargeCachedFile.OpenRead");
  if (InflateThreads > kLargestThreadCount) throw Error("Invalid InflateThreads in TLargeCachedFile.OpenRead");
  if (InflatePartSize < kSmallestPartSize || InflatePartSize > kLargestPartSize)
    throw Error("Invalid InflatePartSize in TLargeCachedFile.OpenRead");
}

std::uint32_t TInflateOptions::Threads() const {
  // An explicit count is returned uncapped, relying on Check to have bounded it; only the
  // processor count is limited here.
  return InflateThreads > 0 ? InflateThreads : std::min(os::ProcessorCount(), kLargestThreadCount);
}
