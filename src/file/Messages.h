// The compressed reader's messages, raised by several of its units.
#pragma once

inline constexpr const char* kInflateError = "Inflate error in TLargeCachedFile.ReadBufferZip";
inline constexpr const char* kBeyondEofZip = "Read beyond EOF in TLargeCachedFile.ReadBufferZip";
// Where ReadBufferZip reads the file (a "Short read in " message names it).
inline constexpr const char* kReadBufferZip = "TLargeCachedFile.ReadBufferZip";
