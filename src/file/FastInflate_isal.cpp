// ISA-L inflates the deflate data; this engine reads the zlib header and trailer itself and keeps the
// Adler-32 of the output in the processor's widest vector code, a step at a time, while the step is
// still in the processor's cache. (ISA-L's own check runs over each call's whole output afterwards, most
// of it back from memory: a read to NUL took 7% less time with no check at all.)
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "Adler32.h"
#include "Container.h"
#include "FastInflate.h"
#include "Memory.h"
#include "RawInflate.h"
#include "Trailer.h"

namespace {

class IsalInflate final : public FastInflate {
 public:
  // The most output of one call of ISA-L: its Adler-32 is taken while the bytes are in the cache.
  static constexpr std::uint32_t kStep = 512 * 1024;

  IsalInflate() {
    isal_inflate_init(&State);  // raw deflate data: the header and trailer are this engine's
  }

  Status Inflate(const std::uint8_t*& in, std::uint32_t& inAvail, std::uint8_t*& out,
                 std::uint32_t& outAvail) override {
    if (!HeaderRead) {
      if (inAvail < 2 || !HeaderAsZlibTakesIt(in[0], in[1])) return Status::Doubt;
      in += 2;
      inAvail -= 2;
      HeaderRead = true;
    }
    if (State.block_state != ISAL_BLOCK_FINISH) {
      State.next_in = const_cast<std::uint8_t*>(in);
      State.avail_in = inAvail;
      int result = ISAL_DECOMP_OK;
      // A step filled means there may be more to come; a step left short, that the input has run out.
      do {
        const std::uint32_t step = std::min(outAvail, kStep);
        State.next_out = out;
        State.avail_out = step;
        result = isal_inflate(&State);
        const std::uint32_t given = step - State.avail_out;
        Adler = adler::Update(Adler, out, given);
        out += given;
        outAvail -= given;
      } while (result == ISAL_DECOMP_OK && State.avail_out == 0 && outAvail > 0 &&
               State.block_state != ISAL_BLOCK_FINISH);
      in = State.next_in;
      inAvail = State.avail_in;
      // Errors are not sticky in ISA-L: zlib decides from here.
      if (result != ISAL_DECOMP_OK) return Status::Doubt;
      if (State.block_state != ISAL_BLOCK_FINISH) return Status::Going;
      if (!TakeHeldTrailer()) return Status::Doubt;
    }
    Trailer.Take(in, inAvail);
    if (!Trailer.Whole()) return Status::Going;
    return Trailer.Value == Adler ? Status::Finished : Status::Doubt;
  }

  // Between blocks ISA-L keeps the unread bits of the input in its bit buffer, and when the input ends
  // within the next header it keeps the rest of that input too, to parse the header whole later: both
  // belong to the next block.
  bool AtBlockStart(BlockStart& at) const override {
    if (State.block_state != ISAL_BLOCK_NEW_HDR && State.block_state != ISAL_BLOCK_HDR) return false;
    if (!HeaderRead || State.tmp_out_valid != State.tmp_out_processed) return false;
    at.BitsHeld =
        8u * static_cast<std::uint32_t>(State.tmp_in_size) + static_cast<std::uint32_t>(State.read_in_length);
    at.Adler = Adler;
    at.TotalOut = static_cast<std::uint32_t>(OutBase) + State.total_out;
    return true;
  }

  void StartAt(const std::uint8_t* window, std::uint32_t windowSize, std::uint32_t adler, std::int64_t out,
               std::uint8_t firstByte, unsigned startBit) override {
    isal_inflate_reset(&State);
    if (windowSize > 0) isal_inflate_set_dict(&State, const_cast<std::uint8_t*>(window), windowSize);
    if (startBit != 0) {
      State.read_in = firstByte >> startBit;
      State.read_in_length = static_cast<std::int32_t>(8 - startBit);
    }
    HeaderRead = true;
    Adler = adler;
    Trailer = TTrailer{};
    OutBase = out;
  }

  // A piece on its own, in `s`: see TPieceInflater.
  static Piece InflateAlone(inflate_state& s, const std::uint8_t* in, std::uint32_t inSize, std::uint8_t* out,
                            std::uint32_t room) {
    isal_inflate_init(&s);
    s.next_in = const_cast<std::uint8_t*>(in);
    s.avail_in = inSize;
    s.next_out = out;
    s.avail_out = room;
    // Without a dictionary, ISA-L refuses any reach back past the piece's first byte.
    const int result = isal_inflate(&s);
    Piece piece;
    piece.In = inSize - s.avail_in;
    piece.Out = room - s.avail_out;
    if (result != ISAL_DECOMP_OK) {
      piece.How = Piece::End::Failed;
    } else if (s.block_state == ISAL_BLOCK_FINISH) {
      piece.How = Piece::End::StreamEnd;
      if (!HeldTrailer(s, piece.Trailer)) piece.How = Piece::End::Failed;
      const std::uint8_t* rest = s.next_in;
      std::uint32_t restSize = s.avail_in;
      piece.Trailer.Take(rest, restSize);
    } else if (s.avail_out == 0) {
      piece.How = Piece::End::Full;
    } else {
      const bool atStart = (s.block_state == ISAL_BLOCK_NEW_HDR || s.block_state == ISAL_BLOCK_HDR) &&
                           s.avail_in == 0 && s.read_in_length == 0 && s.tmp_in_size == 0 &&
                           s.tmp_out_valid == s.tmp_out_processed;
      piece.How = atStart ? Piece::End::Boundary : Piece::End::InputEnded;
    }
    return piece;
  }

  std::uint32_t SeekingSlice() const override {
    constexpr std::uint32_t kSlice = 64;
    if (State.block_state != ISAL_BLOCK_TYPE0) return kSlice;
    const std::int32_t rest = State.type0_block_len - State.read_in_length / 8;
    return rest > 0 ? static_cast<std::uint32_t>(rest) : kSlice;
  }

 private:
  // zlib's own checks of the two header bytes, which ISA-L makes more leniently. Only a 32 KiB window
  // (CINFO 7) stays here: a smaller one limits the distances zlib accepts, which ISA-L does not check.
  static bool HeaderAsZlibTakesIt(std::uint8_t cmf, std::uint8_t flg) {
    return container::ZlibHeaderAccepted(cmf, flg) && (cmf >> 4) == 7;
  }

  // The trailer begins at the first byte boundary after the stream's last bit. ISA-L may have taken its
  // first bytes, or all four and some after them, into its bit buffer: the unread bits, lowest first,
  // of which those up to the boundary are padding. False where ISA-L holds input of another kind.
  bool TakeHeldTrailer() { return HeldTrailer(State, Trailer); }

 public:
  static bool HeldTrailerOf(const inflate_state& s, TTrailer& trailer) { return HeldTrailer(s, trailer); }

 private:
  static bool HeldTrailer(const inflate_state& s, TTrailer& trailer) {
    if (s.tmp_in_size != 0 || s.read_in_length < 0) return false;
    std::uint64_t held = s.read_in >> (s.read_in_length % 8);
    for (int bytes = s.read_in_length / 8; bytes > 0 && !trailer.Whole(); --bytes, held >>= 8)
      trailer.Add(static_cast<std::uint8_t>(held & 0xff));
    return true;
  }

  inflate_state State{};
  bool HeaderRead = false;
  std::uint32_t Adler = 1;  // of every byte given out
  TTrailer Trailer;
  std::int64_t OutBase = 0;  // output before the place the engine started from
};

}  // namespace

std::unique_ptr<FastInflate> FastInflate::Create() {
  return std::make_unique<IsalInflate>();
}

std::string FastInflate::Name() {
  return "ISA-L " QX4_ISAL_VERSION;
}

// ISA-L's run of a region (see TRegionRun): its state, holding its buffers, a block of its own taken once.
class TIsalRegionRun {
 public:
  TIsalRegionRun() : Memory(NewBlock(sizeof(inflate_state))) {}

  void Start(const std::uint8_t* in, std::uint32_t inSize, unsigned startBit, const std::uint8_t* window,
             std::uint32_t windowSize) {
    inflate_state& s = State();
    isal_inflate_init(&s);  // raw deflate data
    if (windowSize > 0) isal_inflate_set_dict(&s, const_cast<std::uint8_t*>(window), windowSize);
    In = in;
    s.next_in = const_cast<std::uint8_t*>(in);
    s.avail_in = inSize;
    // A start within the first byte: its bits from there on are in ISA-L's bit buffer.
    if (startBit != 0 && inSize > 0) {
      s.read_in = in[0] >> startBit;
      s.read_in_length = static_cast<std::int32_t>(8 - startBit);
      ++s.next_in;
      --s.avail_in;
    }
    Failed = false;
    LastBlockSet = false;
  }

  // ISA-L decodes a code only with look-ahead bits behind it: a block whose end-of-block code ends at
  // the input's end is left unfinished. Marked as the stream's last block, it ends the run at that code
  // however much input follows, and ISA-L reads no header after it.
  bool EndWithThisBlock(std::uint32_t more) {
    inflate_state& s = State();
    if (Failed || LastBlockSet || s.block_state != ISAL_BLOCK_CODED || s.bfinal != 0) return false;
    s.bfinal = 1;
    s.avail_in += more;
    LastBlockSet = true;
    return true;
  }

  TRegionRun::Status Inflate(std::uint8_t* out, std::uint32_t room, std::uint32_t& given) {
    using Status = TRegionRun::Status;
    inflate_state& s = State();
    s.next_out = out;
    s.avail_out = room;
    const int result = Failed ? ISAL_INVALID_BLOCK : isal_inflate(&s);
    given = room - s.avail_out;
    if (result < 0) {
      Failed = true;
      return Status::Failed;
    }
    if (s.block_state == ISAL_BLOCK_FINISH) return LastBlockSet ? Status::InputEnded : Status::StreamEnded;
    if (s.avail_out == 0) return Status::RoomFilled;
    return Status::InputEnded;
  }

  bool AtBlockEnd(std::int64_t& bit) const {
    const inflate_state& s = State();
    const bool ended = LastBlockSet ? s.block_state == ISAL_BLOCK_FINISH
                                    : s.block_state == ISAL_BLOCK_NEW_HDR || s.block_state == ISAL_BLOCK_HDR;
    if (Failed || !ended || s.tmp_out_valid != s.tmp_out_processed) return false;
    bit = 8 * (s.next_in - In) - s.read_in_length - 8 * s.tmp_in_size;
    return true;
  }

  std::uint32_t Taken() const { return static_cast<std::uint32_t>(State().next_in - In); }
  void MoreInput(std::uint32_t more) { State().avail_in += more; }

  TTrailer Trailer() const {
    TTrailer trailer;
    const inflate_state& s = State();
    if (!IsalInflate::HeldTrailerOf(s, trailer)) return TTrailer{};
    const std::uint8_t* rest = s.next_in;
    std::uint32_t restSize = s.avail_in;
    trailer.Take(rest, restSize);
    return trailer;
  }

 private:
  inflate_state& State() const { return *reinterpret_cast<inflate_state*>(Memory.get()); }

  Block Memory;
  const std::uint8_t* In = nullptr;
  bool Failed = false;
  bool LastBlockSet = false;  // EndWithThisBlock
};

struct TRegionRun::TState {
  std::optional<TIsalRegionRun> Isal;
  std::optional<TZlibRegionRun> Zlib;
};

TRegionRun::TRegionRun(bool fast) {
  State = OrOutOfMemory([] { return std::make_unique<TState>(); });
  if (fast)
    State->Isal.emplace();
  else
    State->Zlib.emplace();
}

TRegionRun::~TRegionRun() = default;

void TRegionRun::Start(const std::uint8_t* in, std::uint32_t inSize, unsigned startBit,
                       const std::uint8_t* window, std::uint32_t windowSize) {
  if (State->Isal)
    State->Isal->Start(in, inSize, startBit, window, windowSize);
  else
    State->Zlib->Start(in, inSize, startBit, window, windowSize);
}

TRegionRun::Status TRegionRun::Inflate(std::uint8_t* out, std::uint32_t room, std::uint32_t& given) {
  return State->Isal ? State->Isal->Inflate(out, room, given) : State->Zlib->Inflate(out, room, given);
}

bool TRegionRun::AtBlockEnd(std::int64_t& bit) const {
  return State->Isal ? State->Isal->AtBlockEnd(bit) : State->Zlib->AtBlockEnd(bit);
}

TTrailer TRegionRun::Trailer() const {
  return State->Isal ? State->Isal->Trailer() : State->Zlib->Trailer();
}

std::uint32_t TRegionRun::Taken() const {
  return State->Isal ? State->Isal->Taken() : State->Zlib->Taken();
}

void TRegionRun::MoreInput(std::uint32_t more) {
  if (State->Isal)
    State->Isal->MoreInput(more);
  else
    State->Zlib->MoreInput(more);
}

bool TRegionRun::EndWithThisBlock(std::uint32_t more) {
  return State->Isal && State->Isal->EndWithThisBlock(more);
}

// ISA-L's state holds its buffers: a block of its own, taken once.
struct TPieceInflater::TState {
  Block Isal;
  std::optional<TZlibPieceInflater> Zlib;
};

TPieceInflater::TPieceInflater(bool fast) {
  State = OrOutOfMemory([] { return std::make_unique<TState>(); });
  if (fast)
    State->Isal = NewBlock(sizeof(inflate_state));
  else
    State->Zlib.emplace();
}

TPieceInflater::~TPieceInflater() = default;

FastInflate::Piece TPieceInflater::Inflate(const std::uint8_t* in, std::uint32_t inSize, std::uint8_t* out,
                                           std::uint32_t room) {
  if (State->Zlib) return State->Zlib->Inflate(in, inSize, out, room);
  return IsalInflate::InflateAlone(*reinterpret_cast<inflate_state*>(State->Isal.get()), in, inSize, out,
                                   room);
}

std::uint32_t FastInflate::Adler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
  return adler::Update(adler, data, size);
}
