// The compressed writer behind a TLargeCachedFile in ModeWriteZip: it deflates what the cache passes on
// into one zlib stream, writes the compressed data to the file in whole blocks of the compressed-data
// buffer, and finishes the container's header once the stream has ended.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "libLargeFile.h"

// What the compressed writer works with of its TLargeCachedFile: the fields of compressed writing, with
// the meanings the cache gives them, and the file they go to. The writer alone changes them while a
// container is written.
struct TZipOutput {
  TLargeFile& File;           // written in turn
  const std::int64_t& Start;  // where the container begins in the file; the counts below count from it
  z_stream& ZStream;          // zlib's stream
  std::uint8_t* ZipBuffer;    // CacheSize bytes: compressed data not written yet
  const std::uint32_t CacheSize;
  std::int64_t& ZipPos;    // the compressed bytes written, header included
  std::int64_t& DiskSize;  // the same: the container's size on disk so far
};

class TZipWriter {
 public:
  explicit TZipWriter(const TZipOutput& output) : Out(output) {}
  TZipWriter(const TZipWriter&) = delete;
  TZipWriter& operator=(const TZipWriter&) = delete;

  // Sets up the deflate stream at a zlib level from 0 to 9 (checked by the caller): "Out of memory", or
  // `failure` for any other refusal of zlib's.
  void StartStream(int level, const char* failure);
  // Ends the deflate stream (harmless where none was started).
  void EndStream() noexcept;
  // The container's header has been written at its start: the compressed data go on from there.
  void Begin(std::int64_t headerSize);
  // Deflates `length` bytes; compressed data reach the disk only in whole blocks of CacheSize bytes, and
  // the stream goes on across calls, so cache boundaries leave no mark in it.
  void Write(const std::uint8_t* source, std::uint32_t length);
  // Finishes the stream, writes what is left of it, and the header with `size` uncompressed bytes.
  void Finish(std::int64_t size);

 private:
  void WriteOut(std::uint32_t n);

  const TZipOutput Out;
};
