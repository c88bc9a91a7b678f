// TParallelZipWriter: writes a compressed container, as TLargeCachedFile's ModeWriteZip does, but
// deflates on several threads, in the way pigz made standard. The data are cut into pieces; each piece
// is deflated on a worker thread with the 32 KiB before it as its dictionary and ended with a sync flush
// (the last one finished instead), so that the pieces, written in order behind one zlib header and
// followed by the Adler-32 combined from theirs, form one ordinary zlib stream that any zlib reads.
//
// The container is the same: the header holds kIncompleteMarker until Close has written the whole
// stream (a pipe or device, or a file opened to append, gets the size-unknown marker at once). Memory is
// bounded: a fixed number of pieces is in flight, and a writer that is ahead waits for the oldest piece.
// A failure on any thread ends the writing with that thread's error; nothing is left running.
//
// The object is used from one thread; its workers are its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Memory.h"
#include "Threads.h"
#include "libLargeFile.h"

class TParallelZipWriter {
 public:
  // Big enough that a piece's fresh start costs little ratio, small enough that every thread has
  // several pieces to work on.
  static constexpr std::uint32_t kDefaultPieceSize = 512 * 1024;
  // Every this many bytes of input a piece starts without a dictionary, so that a reader can inflate
  // the stream from there on another core (see the README for why this spacing).
  static constexpr std::int64_t kStandaloneInterval = std::int64_t{2} << 20;
  static constexpr std::uint32_t kLargestThreadCount = ::kLargestThreadCount;

  // `threads` workers (1 to kLargestThreadCount) and pieces of `pieceSize` bytes (at least 32 KiB, the
  // dictionary, and below 2 GiB), a piece without a dictionary every `standaloneInterval` bytes (at
  // least one piece). Allocates every piece's memory and starts the workers, which wait for pieces until
  // the object is destroyed; a thread that cannot start is the OS error.
  explicit TParallelZipWriter(std::uint32_t threads, std::uint32_t pieceSize = kDefaultPieceSize,
                              std::int64_t standaloneInterval = kStandaloneInterval);
  // A container that was not closed is abandoned; the workers are stopped.
  ~TParallelZipWriter();
  TParallelZipWriter(const TParallelZipWriter&) = delete;
  TParallelZipWriter& operator=(const TParallelZipWriter&) = delete;

  // Creates the container `name` (as TLargeCachedFile::CreateNewZip does: the same deletion rules, "-"
  // for standard output) at a zlib level from 0 to 9, and starts the workers.
  void CreateNewZip(const std::string& name, int level = 6);
  // Takes the memory of a CreateNewZip at `level` to come (each worker's deflate stream) now, so that an
  // owner has every block it needs before it deletes anything; a container still open is abandoned, as
  // CreateNewZip would. "Out of memory" where there is none.
  void PrepareZip(int level);
  // Accepts `count` bytes, any number of them; waits while every piece is in flight. Raises when no
  // container is open.
  void WriteBuffer(const void* source, std::uint32_t count);
  // Finishes the stream, writes the check value and the header and closes the file. Raises the first
  // failure of any thread; the container is then left unfinished.
  void Close();
  // Drops the pieces in flight and releases the file without finishing it: its header keeps saying so.
  void Abandon() noexcept;
  // The container's bytes on disk so far, header included.
  std::int64_t GetDiskSize() const { return DiskSize; }

  const std::uint32_t Threads;
  const std::uint32_t PieceSize;
  const std::int64_t StandaloneInterval;
  std::int64_t Size = 0;      // uncompressed bytes accepted
  std::int64_t DiskSize = 0;  // the container's bytes written, from where it starts

 private:
  struct Piece;
  struct TDeflaterOfLevel;

  void Submit(bool last);
  Piece& Acquire(std::uint64_t sequence);
  void WriteOut();
  void Write(const std::uint8_t* bytes, std::uint32_t count);
  void Compress(Piece& p, TDeflaterOfLevel& deflater);

  TLargeFile File;
  std::int64_t Start = 0;  // where the container begins in the file
  int Level = 6;
  bool Open = false;
  std::uint32_t Check = 1;  // the Adler-32 of the pieces written so far

  std::vector<Piece> Pieces;                // the slots, used in turn: piece n lives in slot n % size
  std::uint32_t OutCapacity = 0;            // each piece's room for its compressed form
  std::uint64_t Filling = 0;                // the piece being filled
  std::uint64_t Writing = 0;                // the oldest piece not yet written
  std::vector<TDeflaterOfLevel> Deflaters;  // one for each worker (or for the calling thread)
  // The workers (none for one thread: the calling thread compresses); last, so that they stop first.
  std::unique_ptr<TWorkerPool> Pool;
};
