// The zlib build: no faster engine, zlib inflates everything.
#include "Adler32.h"
#include "FastInflate.h"
#include "Memory.h"
#include "RawInflate.h"

// Each region run and piece inflater owns one zlib object and forwards its calls to it, so no
// engine is chosen at run time. The null returned here is what keeps TInOrderReader on zlib:
// Restart sets Fast from whether an engine came back, and StartAt then asks for none.
std::unique_ptr<FastInflate> FastInflate::Create() {
  return nullptr;
}

std::string FastInflate::Name() {
  return {};
}

// Passing one call's result as the next call's adler continues the sum; a new stream starts from
// 1.
std::uint32_t FastInflate::Adler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
  return adler::UpdateWith(adler::Code::Plain, adler, data, size);
}

bool TRegionRun::FastEndsExact() {
  return false;
}

// Ignored, since FastEndsExact answers false whatever verdict is forced.
void TRegionRun::ForceVerdict(Verdict) {}

struct TRegionRun::TState {
  TZlibRegionRun Zlib;
};

// The flag has no name because true and false both give the same zlib state.
TRegionRun::TRegionRun(bool) {
  State = OrOutOfMemory([] { return std::make_unique<TState>(); });
}

TRegionRun::~TRegionRun() = default;

void TRegionRun::Start(const std::uint8_t* in, std::uint32_t inSize, unsigned startBit,
                       const std::uint8_t* window, std::uint32_t windowSize) {
  State->Zlib.Start(in, inSize, startBit, window, windowSize);
}

TRegionRun::Status TRegionRun::Inflate(std::uint8_t* out, std::uint32_t room, std::uint32_t& given) {
  return State->Zlib.Inflate(out, room, given);
}

bool TRegionRun::AtBlockEnd(std::int64_t& bit) const {
  return State->Zlib.AtBlockEnd(bit);
}

TTrailer TRegionRun::Trailer() const {
  return State->Zlib.Trailer();
}

std::uint32_t TRegionRun::Taken() const {
  return State->Zlib.Taken();
}

void TRegionRun::MoreInput(std::uint32_t more) {
  State->Zlib.MoreInput(more);
}

bool TRegionRun::EndWithThisBlock(std::uint32_t more) {
  return State->Zlib.EndWithThisBlock(more);
}

struct TPieceInflater::TState {
  TZlibPieceInflater Zlib;
};

TPieceInflater::TPieceInflater(bool) {
  State = OrOutOfMemory([] { return std::make_unique<TState>(); });
}

// Defined below TState, whose full type is needed to delete it.
TPieceInflater::~TPieceInflater() = default;

FastInflate::Piece TPieceInflater::Inflate(const std::uint8_t* in, std::uint32_t inSize, std::uint8_t* out,
                                           std::uint32_t room) {
  return State->Zlib.Inflate(in, inSize, out, room);
}
