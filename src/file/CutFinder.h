// Where the parallel reader cuts a zlib stream into regions that stand alone: at the byte behind an
// empty stored block (00 00 ff ff at a byte boundary, which sync and full flushes leave), where a short
// trial inflates what follows with nothing before it (a piece primed with a dictionary refers into it
// within its first matches and fails), and far enough on for a region's worth of output, judged by the
// ratio of output to compressed data of the last regions. A false find costs time only: a region's
// output is used only once proven (RegionUsable).
#pragma once

#include <array>
#include <cstdint>

#include "FastInflate.h"
#include "Memory.h"

class TCutFinder {
 public:
  // Regions aim at `target` bytes of output and take at most `regionInput` bytes of compressed data; a
  // trial takes at most `trialInput` of them (fewer where the data end) with the build's faster engine
  // where `fastEngine`, else with zlib.
  TCutFinder(std::uint32_t target, std::uint32_t regionInput, std::uint32_t trialInput, bool fastEngine);

  // The next place to cut the open region, whose compressed bytes from `begin` up to `readTo` are at
  // `data`; the data end at `end`. -1 where none lies in what has been read (the search goes on from
  // where it stopped once more is read).
  std::int64_t Find(const std::uint8_t* data, std::int64_t begin, std::int64_t readTo, std::int64_t end);
  // A region's worker took `input` compressed bytes and gave `output` bytes.
  void Inflated(std::uint32_t output, std::uint32_t input);
  // The highest ratio of output to compressed data of the last regions; `none` before any.
  double RatioOr(double none) const;
  double MeanRatioOr(double none) const;

 private:
  double Ratio() const;

  const std::uint32_t Target, RegionInput, TrialInput;
  std::int64_t ScanFrom = 0;       // where the search goes on
  std::array<double, 8> Ratios{};  // output to compressed data of the last regions inflated
  std::size_t RatiosSeen = 0;
  TPieceInflater Trials;
  Block Scratch;  // the trials' output
};
