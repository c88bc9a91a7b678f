// Whether regions whose window is not known (begun at a block a search found) pay on `workers` workers
// (2 or more), from what those read so far cost, the older ones counting less and less: what their runs
// inflated once more, against what the workers can spare; and whether the bytes that name the window
// ended in some of them before the window came. Both depend on when each region's window came, so on
// how the threads ran, not only on the data. They pay until enough have been read to judge.
#pragma once

#include <cstdint>

class TSoughtJudge {
 public:
  explicit TSoughtJudge(std::uint32_t workers);
  // One more such region read: the compressed bytes its run took, those inflated once more (by the
  // second run, and again where it started over with the true window), and whether its bytes that name
  // the window ended before the window came.
  void Read(std::uint32_t taken, std::uint32_t again, bool faded);
  bool Pays() const;

 private:
  const std::uint32_t Workers;
  double Inflated = 0, Again = 0;
  // Of the regions after those made before the first was read, the compressed data inflated, and those
  // of the ones whose bytes that name the window ended.
  double Weighed = 0, Faded = 0;
  std::uint32_t Regions = 0;
};
