// ISA-L's inflate, which computes the Adler-32 in the same pass.
#include <isa-l/igzip_lib.h>

#include "FastInflate.h"

namespace {

class IsalInflate final : public FastInflate {
 public:
  IsalInflate() {
    isal_inflate_init(&state_);
    state_.crc_flag = ISAL_ZLIB;
  }

  Status Inflate(const std::uint8_t*& in, std::uint32_t& inAvail, std::uint8_t*& out,
                 std::uint32_t& outAvail) override {
    if (!headerChecked_) {
      if (inAvail < 2 || !HeaderAsZlibTakesIt(in[0], in[1])) return Status::Doubt;
      headerChecked_ = true;
    }
    state_.next_in = const_cast<std::uint8_t*>(in);
    state_.avail_in = inAvail;
    state_.next_out = out;
    state_.avail_out = outAvail;
    const int result = isal_inflate(&state_);
    in = state_.next_in;
    inAvail = state_.avail_in;
    out = state_.next_out;
    outAvail = state_.avail_out;
    // Errors are not sticky in ISA-L, and a dictionary request decodes on without one: either way zlib
    // decides from here.
    if (result != ISAL_DECOMP_OK) return Status::Doubt;
    return state_.block_state == ISAL_BLOCK_FINISH ? Status::Finished : Status::Going;
  }

  // Between blocks ISA-L keeps the unread bits of the input in its bit buffer, and when the input ends
  // within the next header it keeps the rest of that input too, to parse the header whole later: both
  // belong to the next block. Its running Adler-32 keeps the low half less one until the stream ends.
  bool AtBlockStart(BlockStart& at) const override {
    if (state_.block_state != ISAL_BLOCK_NEW_HDR && state_.block_state != ISAL_BLOCK_HDR) return false;
    if (!headerChecked_ || state_.tmp_out_valid != state_.tmp_out_processed) return false;
    at.BitsHeld = 8u * static_cast<std::uint32_t>(state_.tmp_in_size) +
                  static_cast<std::uint32_t>(state_.read_in_length);
    at.Adler = (state_.crc & 0xffff0000u) | (((state_.crc & 0xffffu) + 1) % 65521u);
    at.TotalOut = state_.total_out;
    return true;
  }

  std::uint32_t SeekingSlice() const override {
    constexpr std::uint32_t kSlice = 64;
    if (state_.block_state != ISAL_BLOCK_TYPE0) return kSlice;
    const std::int32_t rest = state_.type0_block_len - state_.read_in_length / 8;
    return rest > 0 ? static_cast<std::uint32_t>(rest) : kSlice;
  }

 private:
  // zlib's own checks of the two header bytes, which ISA-L makes more leniently: method 8, a check
  // value that makes the pair a multiple of 31, no preset dictionary. Only a 32 KiB window (CINFO 7)
  // stays here: a smaller one limits the distances zlib accepts, which ISA-L does not check.
  static bool HeaderAsZlibTakesIt(std::uint8_t cmf, std::uint8_t flg) {
    return (cmf & 0x0f) == 8 && (cmf >> 4) == 7 && (cmf * 256 + flg) % 31 == 0 && (flg & 0x20) == 0;
  }

  inflate_state state_{};
  bool headerChecked_ = false;
};

}  // namespace

std::unique_ptr<FastInflate> FastInflate::Create() {
  return std::make_unique<IsalInflate>();
}

std::string FastInflate::Name() {
  return "ISA-L " QX4_ISAL_VERSION;
}

std::uint32_t FastInflate::Adler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
  return isal_adler32(adler, data, size);
}
