#include "CutFinder.h"

#include <algorithm>
#include <cstring>

#include "FastInflate.h"

namespace {

// A trial inflates into this much room.
constexpr std::uint32_t kTrialOutput = 8 * 1024;
// Deflate's best ratio: before any region is inflated, the first one ends at the first place to cut.
constexpr double kBestRatio = 1032;

}  // namespace

TCutFinder::TCutFinder(std::uint32_t target, std::uint32_t regionInput, std::uint32_t trialInput,
                       bool fastEngine)
    : Target(target), RegionInput(regionInput), TrialInput(trialInput), Trials(fastEngine) {
  Scratch = NewBlock(kTrialOutput);
}

void TCutFinder::Inflated(std::uint32_t output, std::uint32_t input) {
  if (input > 0) Ratios[RatiosSeen++ % Ratios.size()] = static_cast<double>(output) / input;
}

double TCutFinder::RatioOr(double none) const {
  return RatiosSeen == 0 ? none : Ratio();
}

double TCutFinder::MeanRatioOr(double none) const {
  if (RatiosSeen == 0) return none;
  const std::size_t n = std::min<std::size_t>(RatiosSeen, Ratios.size());
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += Ratios[i];
  return sum / static_cast<double>(n);
}

// The highest ratio of the last few regions, so that a region of well compressed data after poorly
// compressed ones is not cut too long.
double TCutFinder::Ratio() const {
  if (RatiosSeen == 0) return kBestRatio;
  return *std::max_element(Ratios.begin(), Ratios.begin() + std::min<std::size_t>(RatiosSeen, Ratios.size()));
}

std::int64_t TCutFinder::Find(const std::uint8_t* data, std::int64_t begin, std::int64_t readTo,
                              std::int64_t end) {
  const auto least = static_cast<std::int64_t>(std::clamp(Target / (2 * Ratio()), 1.0, RegionInput / 2.0));
  // i: the first ff of a pattern, which needs two bytes before it and one after it.
  std::int64_t i = std::max(ScanFrom, begin + 2);
  while (i + 1 < readTo) {
    const void* found = std::memchr(data + (i - begin), 0xff, static_cast<std::size_t>(readTo - 1 - i));
    if (found == nullptr) break;
    i = begin + (static_cast<const std::uint8_t*>(found) - data);
    const std::int64_t at = i + 2;
    if (at >= end) break;  // nothing after it: the region there would be empty
    if (data[i + 1 - begin] != 0xff || data[i - 1 - begin] != 0 || data[i - 2 - begin] != 0 ||
        at < begin + least) {
      ++i;
      continue;
    }
    if (readTo - at < TrialInput && readTo < end) {
      ScanFrom = i;  // tried again once more data are in
      return -1;
    }
    const auto trial = static_cast<std::uint32_t>(std::min<std::int64_t>(readTo - at, TrialInput));
    if (Trials.Inflate(data + (at - begin), trial, Scratch.get(), kTrialOutput).How ==
        FastInflate::Piece::End::Failed) {
      ++i;
      continue;
    }
    ScanFrom = at + 2;
    return at;
  }
  ScanFrom = std::max<std::int64_t>(i, readTo - 1);
  return -1;
}
