// What the two commands share: the banner, the checks of infile and outfile, and freeing cached files
// in the order that reports the right error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Error.h"
#include "libLargeCachedFile.h"

inline constexpr std::uint32_t kCommandCacheSize = 7340032;  // 7 MiB: each cache, and the largest chunk

// Title line, maker, zlib attribution and an empty line.
void PrintBanner(std::string_view title);

// Raises "File not found: " + infile unless it exists and is no directory, and refuses an outfile that
// is the same file as infile, whose deletion would destroy the input.
void CheckInputAndOutput(const std::string& infile, const std::string& outfile);

// The deletion step: an older outfile is deleted (not "NUL", not a device), or "Cannot delete file: ".
void DeleteOlderOutput(const std::string& outfile);

std::unique_ptr<TLargeCachedFile> NewCachedFile(std::uint32_t cacheSize = kCommandCacheSize);

// Runs `body`, then frees `object` whatever happened, closing it first so that a failing last write is
// raised. When freeing fails too, the later error is the one that goes on.
void Free(std::unique_ptr<TLargeCachedFile>& object);
template <class Body>
void FreeingAfter(std::unique_ptr<TLargeCachedFile>& object, Body body) {
  try {
    body();
  } catch (const Error&) {
    Free(object);
    throw;
  }
  Free(object);
}

// Elapsed time since `startSeconds` of os::MonotonicSeconds(), as a count of days.
double DaysSince(double startSeconds);
