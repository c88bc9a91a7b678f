#include "SoughtJudge.h"

namespace {

// Whether regions whose window is not known pay is judged once this many were read (the first ones,
// started together, run twice longer than the later ones, which start as the one before them ends), each
// region before counting this much less than the one after it: a memory of some 25 regions, so that a
// stretch of a few regions whose window persists (a shared library amid text) does not end them all.
constexpr std::uint32_t kSoughtToJudge = 8;
constexpr double kSoughtMemory = 0.96;
// They pay where the workers can inflate what they inflate once more besides: on 2 workers this much of
// what they inflate, on each worker more this much more. (Measured on this machine's programs and
// libraries, and on a pigz -z stream of them: 0.3 to 0.37 at the most. Counted in compressed bytes:
// inflating costs by them far more than by the output.)
constexpr double kSoughtAgainPerWorker = 0.45;
// And they pay only where the bytes that name the window end in some of them before the window comes:
// where they end in none, each region waits for the window of the one before it, the regions are
// inflated one after the other, and what they inflated twice is lost, however little it is. The regions
// whose bytes ended so must hold at least this share of the compressed data inflated (on the benchmark
// corpus 0.2 to 0.6, on data whose every piece repeats the one before with a few changes none), judged
// once this many regions were read after those made before the first was read (2 for each worker): made
// together, small, with the stream's first region before them, those have their window before such bytes
// could end (on the benchmark corpus the first five seldom have them end).
constexpr double kSoughtFadedShare = 1.0 / 16;
constexpr std::uint32_t kSoughtToJudgeFaded = 8;

}  // namespace

TSoughtJudge::TSoughtJudge(std::uint32_t workers) : Workers(workers) {}

void TSoughtJudge::Read(std::uint32_t taken, std::uint32_t again, bool faded) {
  Inflated = Inflated * kSoughtMemory + taken;
  Again = Again * kSoughtMemory + again;
  if (++Regions > 2 * Workers) {
    Weighed = Weighed * kSoughtMemory + taken;
    Faded = Faded * kSoughtMemory + (faded ? taken : 0);
  }
}

bool TSoughtJudge::Pays() const {
  if (Regions >= kSoughtToJudge && Again > Inflated * kSoughtAgainPerWorker * (Workers - 1)) return false;
  return Regions < 2 * Workers + kSoughtToJudgeFaded || Faded >= Weighed * kSoughtFadedShare;
}
