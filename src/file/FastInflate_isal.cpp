// ISA-L inflates the deflate data; this engine reads the zlib header and trailer itself and keeps the
// Adler-32 of the output in the processor's widest vector code, a step at a time, while the step is
// still in the processor's cache. (ISA-L's own check runs over each call's whole output afterwards, most
// of it back from memory: a read to NUL took 7% less time with no check at all.)
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <variant>

#include "Adler32.h"
#include "Container.h"
#include "FastInflate.h"
#include "Memory.h"
#include "RawInflate.h"
#include "RegionEnds.h"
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

// ISA-L's run of a region (see TRegionRun), in a state its owner provides (it holds ISA-L's buffers).
class TIsalRegionRun {
 public:
  explicit TIsalRegionRun(inflate_state& state) : S(state) {}

  void Start(const std::uint8_t* in, std::uint32_t inSize, unsigned startBit, const std::uint8_t* window,
             std::uint32_t windowSize) {
    isal_inflate_init(&S);  // raw deflate data
    if (windowSize > 0) isal_inflate_set_dict(&S, const_cast<std::uint8_t*>(window), windowSize);
    In = in;
    S.next_in = const_cast<std::uint8_t*>(in);
    S.avail_in = inSize;
    // A start within the first byte: its bits from there on are in ISA-L's bit buffer.
    if (startBit != 0 && inSize > 0) {
      S.read_in = in[0] >> startBit;
      S.read_in_length = static_cast<std::int32_t>(8 - startBit);
      ++S.next_in;
      --S.avail_in;
    }
    Failed = false;
    LastBlockSet = false;
  }

  // ISA-L decodes a code only with look-ahead bits behind it: a block whose end-of-block code ends at
  // the input's end is left unfinished. Marked as the stream's last block, it ends the run at that code
  // however much input follows, and ISA-L reads no header after it.
  bool EndWithThisBlock(std::uint32_t more) {
    if (Failed || LastBlockSet || S.block_state != ISAL_BLOCK_CODED || S.bfinal != 0) return false;
    S.bfinal = 1;
    S.avail_in += more;
    LastBlockSet = true;
    return true;
  }

  TRegionRun::Status Inflate(std::uint8_t* out, std::uint32_t room, std::uint32_t& given) {
    using Status = TRegionRun::Status;
    S.next_out = out;
    S.avail_out = room;
    const int result = Failed ? ISAL_INVALID_BLOCK : isal_inflate(&S);
    given = room - S.avail_out;
    if (result < 0) {
      Failed = true;
      return Status::Failed;
    }
    if (S.block_state == ISAL_BLOCK_FINISH) return LastBlockSet ? Status::InputEnded : Status::StreamEnded;
    if (S.avail_out == 0) return Status::RoomFilled;
    return Status::InputEnded;
  }

  // The bits ISA-L holds past a block marked as the last are read after ISAL_BLOCK_FINISH: TRegionRun
  // trusts this only once FastEndsExact has seen them kept there.
  bool AtBlockEnd(std::int64_t& bit) const {
    const bool ended = LastBlockSet ? S.block_state == ISAL_BLOCK_FINISH
                                    : S.block_state == ISAL_BLOCK_NEW_HDR || S.block_state == ISAL_BLOCK_HDR;
    if (Failed || !ended || S.tmp_out_valid != S.tmp_out_processed) return false;
    bit = 8 * (S.next_in - In) - S.read_in_length - 8 * S.tmp_in_size;
    return true;
  }

  std::uint32_t Taken() const { return static_cast<std::uint32_t>(S.next_in - In); }
  void MoreInput(std::uint32_t more) { S.avail_in += more; }

  TTrailer Trailer() const {
    TTrailer trailer;
    if (!IsalInflate::HeldTrailerOf(S, trailer)) return TTrailer{};
    const std::uint8_t* rest = S.next_in;
    std::uint32_t restSize = S.avail_in;
    trailer.Take(rest, restSize);
    return trailer;
  }

 private:
  inflate_state& S;
  const std::uint8_t* In = nullptr;
  bool Failed = false;
  bool LastBlockSet = false;  // EndWithThisBlock
};

// ISA-L's piece inflater (see TPieceInflater), in a state its owner provides.
class TIsalPieceInflater {
 public:
  explicit TIsalPieceInflater(inflate_state& state) : S(state) {}
  FastInflate::Piece Inflate(const std::uint8_t* in, std::uint32_t inSize, std::uint8_t* out,
                             std::uint32_t room) {
    return IsalInflate::InflateAlone(S, in, inSize, out, room);
  }

 private:
  inflate_state& S;
};

namespace {

// One engine's part, chosen when made: ISA-L's, whose state (with its buffers) is a block of its own
// taken once, or zlib's. Every call goes to the one there is.
template <class Isal, class Zlib>
class TEither {
 public:
  explicit TEither(bool isal) {
    if (isal) {
      Memory = NewBlock(sizeof(inflate_state));
      Part.template emplace<Isal>(*reinterpret_cast<inflate_state*>(Memory.get()));
    } else {
      Part.template emplace<Zlib>();
    }
  }

  template <class Call>
  decltype(auto) operator()(Call call) {
    if (Isal* isal = std::get_if<Isal>(&Part)) return call(*isal);
    return call(std::get<Zlib>(Part));
  }

 private:
  Block Memory;
  std::variant<std::monostate, Isal, Zlib> Part;
};

std::atomic<TRegionRun::Verdict> ForcedVerdict{TRegionRun::Verdict::Checked};

// The check behind FastEndsExact, with memory of its own (not the platform layer's, whose test seam
// counts the reader's allocations): none means zlib.
bool IsalEndsExact() noexcept {
  regionends::TSample sample;
  if (!regionends::MakeSample(sample)) return false;
  const std::unique_ptr<inflate_state> state(new (std::nothrow) inflate_state);
  if (state == nullptr) return false;
  TIsalRegionRun run(*state);
  return regionends::EndsAsZlib(sample, run);
}

}  // namespace

bool TRegionRun::FastEndsExact() {
  const Verdict forced = ForcedVerdict.load(std::memory_order_relaxed);
  if (forced != Verdict::Checked) return forced == Verdict::Exact;
  static const bool exact = IsalEndsExact();
  return exact;
}

void TRegionRun::ForceVerdict(Verdict verdict) {
  ForcedVerdict.store(verdict, std::memory_order_relaxed);
}

struct TRegionRun::TState : TEither<TIsalRegionRun, TZlibRegionRun> {
  using TEither::TEither;
};

TRegionRun::TRegionRun(bool fast) {
  const bool isal = fast && FastEndsExact();
  State = OrOutOfMemory([isal] { return std::make_unique<TState>(isal); });
}

TRegionRun::~TRegionRun() = default;

void TRegionRun::Start(const std::uint8_t* in, std::uint32_t inSize, unsigned startBit,
                       const std::uint8_t* window, std::uint32_t windowSize) {
  (*State)([&](auto& run) { run.Start(in, inSize, startBit, window, windowSize); });
}

TRegionRun::Status TRegionRun::Inflate(std::uint8_t* out, std::uint32_t room, std::uint32_t& given) {
  return (*State)([&](auto& run) { return run.Inflate(out, room, given); });
}

bool TRegionRun::AtBlockEnd(std::int64_t& bit) const {
  return (*State)([&](const auto& run) { return run.AtBlockEnd(bit); });
}

TTrailer TRegionRun::Trailer() const {
  return (*State)([](const auto& run) { return run.Trailer(); });
}

std::uint32_t TRegionRun::Taken() const {
  return (*State)([](const auto& run) { return run.Taken(); });
}

void TRegionRun::MoreInput(std::uint32_t more) {
  (*State)([more](auto& run) { run.MoreInput(more); });
}

bool TRegionRun::EndWithThisBlock(std::uint32_t more) {
  return (*State)([more](auto& run) { return run.EndWithThisBlock(more); });
}

struct TPieceInflater::TState : TEither<TIsalPieceInflater, TZlibPieceInflater> {
  using TEither::TEither;
};

TPieceInflater::TPieceInflater(bool fast) {
  State = OrOutOfMemory([fast] { return std::make_unique<TState>(fast); });
}

TPieceInflater::~TPieceInflater() = default;

FastInflate::Piece TPieceInflater::Inflate(const std::uint8_t* in, std::uint32_t inSize, std::uint8_t* out,
                                           std::uint32_t room) {
  return (*State)([&](auto& inflater) { return inflater.Inflate(in, inSize, out, room); });
}

std::uint32_t FastInflate::Adler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
  return adler::Update(adler, data, size);
}
