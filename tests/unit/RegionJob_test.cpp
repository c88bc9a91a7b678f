// A region's work on a worker, run directly: a region whose window is not known is inflated twice, and
// what it reports as still naming the window is exactly the bytes that do. (Named ParallelZip*: it runs
// where the parallel reader's tests do.)
#include "RegionJob.h"

#include <gtest/gtest.h>

#include <cstring>

#include "test_support.h"

namespace {

// A region of a zlib stream with a preset dictionary, begun at its first block (behind the header and
// the dictionary's id), its window not known: inflated twice on one worker.
struct TJobOfStream {
  TJobOfStream(const Bytes& stream, bool fast) {
    Shape.End = static_cast<std::int64_t>(stream.size());
    Shape.OutCapacity = Shape.SecondCapacity = 1 << 20;
    Shape.SearchReach = 64;
    Shape.Lookahead = 64 + 320;
    Engines.resize(1);
    Engines[0].A = std::make_unique<TRegionRun>(fast);
    Engines[0].B = std::make_unique<TRegionRun>(fast);
    Job.Shape = &Shape;
    Job.Engines = &Engines;
    Job.Prepare(static_cast<std::uint32_t>(stream.size()), Shape.OutCapacity, Shape.SecondCapacity);
    std::memcpy(Job.In.get(), stream.data(), stream.size());
    Job.Fill = static_cast<std::uint32_t>(stream.size());
    Job.Begins = TRegionStart::Search;
    Job.Link.Reset();
    Job.Region.EndBit = 8 * Shape.End;  // the last region: to the data's end
    Job.Run(0);
  }

  TRegionShape Shape;
  std::vector<TRegionEngines> Engines;
  TRegionJob Job;
};

TEST(ParallelZipRegionJob, OnlyTheBytesThatNameTheWindowWaitForIt) {
  // The data's first bytes copy the dictionary, which no later byte can match (text against bytes with
  // the high bit set): after the first of them, nothing names the window, however long the region runs.
  Bytes dictionary = Noise(32768, 3);
  for (auto& b : dictionary) b |= 0x80;
  for (const std::size_t textSize : {std::size_t{5000}, std::size_t{40000}, std::size_t{100000}}) {
    Bytes data(dictionary.begin() + 1000, dictionary.begin() + 1300);
    const Bytes text = Words(textSize, 5);
    data.insert(data.end(), text.begin(), text.end());
    const Bytes stream =
        ZlibStreamWith(data, 6, 15, dictionary, 4);  // blocks of 1024 codes: the first is not the last
    for (const bool fast : {false, true}) {
      TJobOfStream run(stream, fast);
      const TRegion& r = run.Job.Region;
      ASSERT_EQ(r.Ends, TRegionEnd::StreamEnd) << textSize << fast;
      ASSERT_EQ(r.OutputSize, data.size()) << textSize << fast;
      EXPECT_EQ(r.BeginBit, 8 * 6) << textSize << fast;  // behind the header and the dictionary's id
      EXPECT_EQ(r.Window, TRegionWindow::Awaited) << textSize << fast;
      // The copy of the dictionary, and not a byte more (the text's own matches name no window position).
      EXPECT_EQ(r.Unknown, 300u) << textSize << fast;
      // Made exact with the stream's window, the region is the stream's own output.
      run.Job.MakeExact(dictionary.data(), static_cast<std::uint32_t>(dictionary.size()));
      EXPECT_EQ(r.Window, TRegionWindow::Own);
      ASSERT_EQ(r.Ends, TRegionEnd::StreamEnd);
      EXPECT_EQ(Bytes(r.Output, r.Output + r.OutputSize), data) << textSize << fast;
      EXPECT_EQ(r.Adler, adler32(1, data.data(), static_cast<uInt>(data.size()))) << textSize << fast;
    }
  }
}

}  // namespace
