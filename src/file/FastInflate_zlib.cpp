// The zlib build: no faster engine, zlib inflates everything.
#include "Adler32.h"
#include "FastInflate.h"

std::unique_ptr<FastInflate> FastInflate::Create() {
  return nullptr;
}

std::string FastInflate::Name() {
  return {};
}

std::uint32_t FastInflate::Adler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
  return adler::UpdateWith(adler::Code::Plain, adler, data, size);
}

FastInflate::Piece FastInflate::InflatePiece(bool, const std::uint8_t* in, std::uint32_t inSize,
                                             std::uint8_t* out, std::uint32_t room) {
  return InflatePieceWithZlib(in, inSize, out, room);
}
