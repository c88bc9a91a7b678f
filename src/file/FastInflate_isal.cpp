// ISA-L inflates the deflate data; this engine reads the zlib header and trailer itself and keeps the
// Adler-32 of the output in the processor's widest vector code, a step at a time, while the step is
// still in the processor's cache. (ISA-L's own check runs over each call's whole output afterwards, most
// of it back from memory: a read to NUL took 7% less time with no check at all.)
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <memory>

#include "Adler32.h"
#include "Container.h"
#include "FastInflate.h"
#include "Trailer.h"

namespace {

class IsalInflate final : public FastInflate {
 public:
  // The most output of one call of ISA-L: its Adler-32 is taken while the bytes are in the cache.
  static constexpr std::uint32_t kStep = 512 * 1024;

  IsalInflate() {
    isal_inflate_init(&state_);  // raw deflate data: the header and trailer are this engine's
  }

  Status Inflate(const std::uint8_t*& in, std::uint32_t& inAvail, std::uint8_t*& out,
                 std::uint32_t& outAvail) override {
    if (!headerRead_) {
      if (inAvail < 2 || !HeaderAsZlibTakesIt(in[0], in[1])) return Status::Doubt;
      in += 2;
      inAvail -= 2;
      headerRead_ = true;
    }
    if (state_.block_state != ISAL_BLOCK_FINISH) {
      state_.next_in = const_cast<std::uint8_t*>(in);
      state_.avail_in = inAvail;
      int result = ISAL_DECOMP_OK;
      // A step filled means there may be more to come; a step left short, that the input has run out.
      do {
        const std::uint32_t step = std::min(outAvail, kStep);
        state_.next_out = out;
        state_.avail_out = step;
        result = isal_inflate(&state_);
        const std::uint32_t given = step - state_.avail_out;
        adler_ = adler::Update(adler_, out, given);
        out += given;
        outAvail -= given;
      } while (result == ISAL_DECOMP_OK && state_.avail_out == 0 && outAvail > 0 &&
               state_.block_state != ISAL_BLOCK_FINISH);
      in = state_.next_in;
      inAvail = state_.avail_in;
      // Errors are not sticky in ISA-L: zlib decides from here.
      if (result != ISAL_DECOMP_OK) return Status::Doubt;
      if (state_.block_state != ISAL_BLOCK_FINISH) return Status::Going;
      if (!TakeHeldTrailer()) return Status::Doubt;
    }
    trailer_.Take(in, inAvail);
    if (!trailer_.Whole()) return Status::Going;
    return trailer_.Value == adler_ ? Status::Finished : Status::Doubt;
  }

  // Between blocks ISA-L keeps the unread bits of the input in its bit buffer, and when the input ends
  // within the next header it keeps the rest of that input too, to parse the header whole later: both
  // belong to the next block.
  bool AtBlockStart(BlockStart& at) const override {
    if (state_.block_state != ISAL_BLOCK_NEW_HDR && state_.block_state != ISAL_BLOCK_HDR) return false;
    if (!headerRead_ || state_.tmp_out_valid != state_.tmp_out_processed) return false;
    at.BitsHeld = 8u * static_cast<std::uint32_t>(state_.tmp_in_size) +
                  static_cast<std::uint32_t>(state_.read_in_length);
    at.Adler = adler_;
    at.TotalOut = static_cast<std::uint32_t>(outBase_) + state_.total_out;
    return true;
  }

  void StartAt(const std::uint8_t* window, std::uint32_t windowSize, std::uint32_t adler,
               std::int64_t out) override {
    isal_inflate_reset(&state_);
    if (windowSize > 0) isal_inflate_set_dict(&state_, const_cast<std::uint8_t*>(window), windowSize);
    headerRead_ = true;
    adler_ = adler;
    trailer_ = TTrailer{};
    outBase_ = out;
  }

  // A piece on its own: see FastInflate::InflatePiece.
  static Piece InflateAlone(const std::uint8_t* in, std::uint32_t inSize, std::uint8_t* out,
                            std::uint32_t room) {
    // ISA-L's state holds its own buffers: one for each thread, made once.
    thread_local std::unique_ptr<inflate_state> kept;
    if (!kept) kept = std::make_unique<inflate_state>();
    inflate_state& s = *kept;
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
    if (state_.block_state != ISAL_BLOCK_TYPE0) return kSlice;
    const std::int32_t rest = state_.type0_block_len - state_.read_in_length / 8;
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
  bool TakeHeldTrailer() { return HeldTrailer(state_, trailer_); }
  static bool HeldTrailer(const inflate_state& s, TTrailer& trailer) {
    if (s.tmp_in_size != 0 || s.read_in_length < 0) return false;
    std::uint64_t held = s.read_in >> (s.read_in_length % 8);
    for (int bytes = s.read_in_length / 8; bytes > 0 && !trailer.Whole(); --bytes, held >>= 8)
      trailer.Add(static_cast<std::uint8_t>(held & 0xff));
    return true;
  }

  inflate_state state_{};
  bool headerRead_ = false;
  std::uint32_t adler_ = 1;  // of every byte given out
  TTrailer trailer_;
  std::int64_t outBase_ = 0;  // output before the place the engine started from
};

}  // namespace

std::unique_ptr<FastInflate> FastInflate::Create() {
  return std::make_unique<IsalInflate>();
}

std::string FastInflate::Name() {
  return "ISA-L " QX4_ISAL_VERSION;
}

FastInflate::Piece FastInflate::InflatePiece(bool fast, const std::uint8_t* in, std::uint32_t inSize,
                                             std::uint8_t* out, std::uint32_t room) {
  return fast ? IsalInflate::InflateAlone(in, inSize, out, room)
              : InflatePieceWithZlib(in, inSize, out, room);
}

std::uint32_t FastInflate::Adler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
  return adler::Update(adler, data, size);
}
