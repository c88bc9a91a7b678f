// What the workers of two regions next to each other tell each other, and a wait that a closed link
// ends. (Named ParallelZip*: its threads run where the parallel reader's do.)
#include "RegionLink.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ParallelZipReaderLink, WhatThePairTellsEachOther) {
  TRegionLink link;
  link.Reset();
  const std::uint8_t* window = nullptr;
  EXPECT_EQ(link.Begin(), TRegionLink::kNotYet);
  EXPECT_FALSE(link.Passed(window));
  link.TellBegin(12345);
  EXPECT_EQ(link.Begin(), 12345);
  const std::uint8_t last[4] = {1, 2, 3, 4};
  link.PassWindow(last);
  ASSERT_TRUE(link.Passed(window));
  EXPECT_EQ(window, last);
  EXPECT_EQ(link.WaitForWindow(), last);  // passed already: no wait
  // A region that ended where its last 32 KiB cannot serve passes none; a new pair starts with nothing.
  link.Reset();
  EXPECT_FALSE(link.Passed(window));
  link.PassWindow(nullptr);
  window = last;
  ASSERT_TRUE(link.Passed(window));
  EXPECT_EQ(window, nullptr);
  EXPECT_EQ(link.WaitForWindow(), nullptr);
}

TEST(ParallelZipReaderLink, AWaitEndsWithTheWindowOrWhenTheLinkIsClosed) {
  const std::uint8_t last[4] = {};
  for (const bool close : {false, true}) {
    TRegionLink link;
    link.Reset();
    const std::uint8_t* got = last + 1;
    std::thread waiter([&] { got = link.WaitForWindow(); });
    // Whether the waiter waits already or not yet, it ends: with the window, or with none once closed.
    if (close)
      link.Close();
    else
      link.PassWindow(last);
    waiter.join();
    EXPECT_EQ(got, close ? nullptr : last) << close;
    // Closed, every later wait ends at once, until the link is reset for another pair.
    if (close) {
      EXPECT_EQ(link.WaitForWindow(), nullptr);
      link.Reset();
      const std::uint8_t* window = nullptr;
      EXPECT_FALSE(link.Passed(window));
    }
  }
}

}  // namespace
