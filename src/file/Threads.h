// The worker threads of the parallel reader and writer: one pool with one queue of jobs, started,
// stopped and joined in one place, where every failure of a job is caught and kept with it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

// The most threads either side takes: memory grows with the threads, and beyond this the work of the
// calling thread caps the speed anyway.
inline constexpr std::uint32_t kLargestThreadCount = 64;

// A piece of work for the pool: the owner's region or piece, which stays the owner's. A job is queued
// at most once at a time; its Failure holds whatever Run raised.
class TJob {
 public:
  virtual ~TJob() = default;
  // Runs on worker `worker` (0 to the pool's threads - 1; 0 where the pool has none).
  virtual void Run(std::uint32_t worker) = 0;

  std::exception_ptr Failure;

 private:
  friend class TWorkerPool;
  enum class TState { Idle, Queued, Running, Done } State = TState::Idle;
};

// Jobs are handed out first in, first out: a job starts only once every job submitted before it has
// started, so a job may wait for one submitted before it (it is running or done; a worker holds it), never
// for one submitted after it. The parallel reader's wait for the window of the region before rests on it.
class TWorkerPool {
 public:
  // Starts `threads` workers (none: each job runs on the calling thread as it is submitted), with room
  // for `capacity` jobs in flight. Where a thread cannot start, those started are stopped and the failure
  // is raised: the OS error, or "Out of memory".
  TWorkerPool(std::uint32_t threads, std::uint32_t capacity);
  // Stops: queued jobs are dropped, a job in a worker's hands is finished first; nothing is left running.
  ~TWorkerPool();
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  std::uint32_t Threads() const { return static_cast<std::uint32_t>(Workers.size()); }

  // Queues `job` (its Failure cleared). Never more than `capacity` jobs are in flight: allocates nothing.
  void Submit(TJob& job);
  // Waits until `job`, submitted, has run (at once where it has); its Failure is what it raised.
  void Wait(TJob& job);
  // Drops the queued jobs and waits for those in a worker's hands: no job is touched afterwards.
  void Discard() noexcept;

 private:
  void Work(std::uint32_t worker);
  void Stop() noexcept;

  std::vector<TJob*> Queue;  // a ring of `capacity` places
  std::size_t Head = 0, Queued = 0;
  std::uint32_t Running = 0;
  bool Stopping = false;
  std::mutex Lock;
  std::condition_variable JobReady, JobDone;
  std::vector<std::jthread> Workers;  // last: joined first when the pool goes
};
