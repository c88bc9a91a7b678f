// The zlib build: no faster engine, zlib inflates everything.
#include "Adler32.h"
#include "FastInflate.h"
#include "RawInflate.h"
#include "Memory.h"

std::unique_ptr<FastInflate> FastInflate::Create() {
  return nullptr;
}

std::string FastInflate::Name() {
  return {};
}

std::uint32_t FastInflate::Adler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
  return adler::UpdateWith(adler::Code::Plain, adler, data, size);
}

struct TPieceInflater::TState {
  TZlibPieceInflater Zlib;
};

TPieceInflater::TPieceInflater(bool) {
  State = OrOutOfMemory([] { return std::make_unique<TState>(); });
}

TPieceInflater::~TPieceInflater() = default;

FastInflate::Piece TPieceInflater::Inflate(const std::uint8_t* in, std::uint32_t inSize, std::uint8_t* out,
                                           std::uint32_t room) {
  return State->Zlib.Inflate(in, inSize, out, room);
}
