// The worker pool hands out jobs first in, first out, which the parallel reader's waits rest on.
// (Named ParallelZip*: its threads run where the parallel reader's do.)
#include "Threads.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <vector>

namespace {

// A job that notes its number when it starts, the first one only once the gate opens.
class NotedJob : public TJob {
 public:
  NotedJob(int number, std::vector<int>& started, std::mutex& lock, std::latch& gate)
      : Number(number), Started(started), Lock(lock), Gate(gate) {}
  void Run(std::uint32_t) override {
    if (Number == 0) Gate.wait();
    const std::lock_guard<std::mutex> guard(Lock);
    Started.push_back(Number);
  }

 private:
  int Number;
  std::vector<int>& Started;
  std::mutex& Lock;
  std::latch& Gate;
};

TEST(ParallelZipWorkerPool, JobsStartInTheOrderTheyWereSubmitted) {
  constexpr int kJobs = 6;
  std::vector<int> started;
  std::mutex lock;
  std::latch gate(1);
  std::vector<NotedJob> jobs;
  for (int i = 0; i < kJobs; ++i) jobs.emplace_back(i, started, lock, gate);
  {
    // One worker, held by the first job until all are queued: the others wait in the queue together.
    TWorkerPool pool(1, kJobs);
    for (NotedJob& job : jobs) pool.Submit(job);
    gate.count_down();
    for (NotedJob& job : jobs) pool.Wait(job);
  }
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
