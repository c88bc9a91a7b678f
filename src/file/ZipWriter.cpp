/*
 * Deflates data into a fixed buffer and writes it to the file each time the buffer fills. A stream
 * runs StartStream, Begin, any number of Write calls, Finish, then EndStream, and what deflate has
 * not yet flushed carries over between calls.
 */
#include "ZipWriter.h"

#include "Container.h"
#include "Error.h"
#include "Memory.h"

void TZipWriter::StartStream(int level, const char* failure) {
  // deflateInit reads these allocators, so they are set before it.
  Out.ZStream.zalloc = ZlibAlloc;
  Out.ZStream.zfree = ZlibFree;
  if (const int r = deflateInit(&Out.ZStream, level); r != Z_OK) throw Error(ZlibFailure(r, failure));
}

void TZipWriter::EndStream() noexcept {
  deflateEnd(&Out.ZStream);
}

// Counting starts behind the header, so DiskSize includes its bytes.
void TZipWriter::Begin(std::int64_t headerSize) {
  Out.ZStream.next_out = Out.ZipBuffer;
  Out.ZStream.avail_out = Out.CacheSize;
  Out.DiskSize = headerSize;
  Out.ZipPos = headerSize;
}

void TZipWriter::WriteOut(std::uint32_t n) {
  Out.File.Write(Out.ZipBuffer, n, "TLargeCachedFile.WriteBufferZip");
  Out.DiskSize += n;
  Out.ZipPos += n;
  Out.ZStream.next_out = Out.ZipBuffer;
  Out.ZStream.avail_out = Out.CacheSize;
}

void TZipWriter::Write(const std::uint8_t* source, std::uint32_t length) {
  Out.ZStream.next_in = const_cast<Bytef*>(source);
  Out.ZStream.avail_in = length;
  while (static_cast<std::int32_t>(Out.ZStream.avail_in) > 0) {
    if (const int r = deflate(&Out.ZStream, Z_NO_FLUSH); r < 0)
      throw Error(ZlibFailure(r, "Deflate error in TLargeCachedFile.WriteBufferZip"));
    // A partly filled buffer stays for the next Write or Finish.
    if (Out.ZStream.avail_out == 0) WriteOut(Out.CacheSize);
  }
}

void TZipWriter::Finish(std::int64_t size) {
  Out.ZStream.next_in = nullptr;
  Out.ZStream.avail_in = 0;
  for (;;) {
    const int result = deflate(&Out.ZStream, Z_FINISH);
    if (result == Z_STREAM_END) break;
    // With room left, anything but the end of the stream is a failure: never finish a broken stream
    // with a header that makes it look whole.
    if (result < 0 || Out.ZStream.avail_out != 0) throw Error("Deflate error in TLargeCachedFile.FinishZip");
    // Reached only with the buffer full, hence the whole CacheSize.
    WriteOut(Out.CacheSize);
  }
  // With CacheSize 1000 and avail_out 300, the last 700 bytes go out.
  if (Out.ZStream.avail_out < Out.CacheSize) WriteOut(Out.CacheSize - Out.ZStream.avail_out);
  container::FinishHeader(Out.File, Out.Start, size, Out.Start + Out.DiskSize, "TLargeCachedFile.FinishZip");
}
