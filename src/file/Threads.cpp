/*
 * Runs jobs on a fixed set of threads, first in, first out, through a ring of job pointers. Submit
 * queues a job, a worker runs it outside the lock and marks it done, and Wait sleeps until then.
 * What a job throws is kept in it.
 */
#include "Threads.h"

#include <new>
#include <system_error>

#include "Error.h"
#include "Memory.h"
#include "os/os.h"

TWorkerPool::TWorkerPool(std::uint32_t threads, std::uint32_t capacity) {
  Queue = OrOutOfMemory([&] { return std::vector<TJob*>(capacity); });
  try {
    Workers.reserve(threads);
    for (std::uint32_t i = 0; i < threads; ++i) {
      // The test seam fails a start as the run-time library would.
      if (const os::ErrorCode injected = os::seam::Injected(os::seam::Call::StartThread))
        throw std::system_error(static_cast<int>(injected), std::generic_category());
      Workers.emplace_back([this, i] { Work(i); });
    }
  } catch (const std::system_error& e) {
    // A constructor that throws runs no destructor, so the threads already started are stopped
    // here.
    Stop();
    throw OsError(static_cast<std::uint32_t>(e.code().value()), e.code().message());
  } catch (const std::bad_alloc&) {
    Stop();
    throw Error(kOutOfMemory);
  }
}

TWorkerPool::~TWorkerPool() {
  Stop();
}

void TWorkerPool::Stop() noexcept {
  {
    std::lock_guard<std::mutex> guard(Lock);
    Stopping = true;
    Queued = 0;
  }
  JobReady.notify_all();
  Workers.clear();  // joins: a worker finishes the job in its hands first
}

void TWorkerPool::Submit(TJob& job) {
  job.Failure = nullptr;
  // Without threads the job runs on the caller's, as worker 0, and is done on return.
  if (Workers.empty()) {
    try {
      job.Run(0);
    } catch (...) {
      job.Failure = std::current_exception();
    }
    job.State = TJob::TState::Done;
    return;
  }
  {
    std::lock_guard<std::mutex> guard(Lock);
    job.State = TJob::TState::Queued;
    // With 4 slots, Head 3 and Queued 2, the job goes to slot (3 + 2) % 4 = 1. No more jobs may
    // wait than there are slots.
    Queue[(Head + Queued++) % Queue.size()] = &job;
  }
  JobReady.notify_one();
}

void TWorkerPool::Wait(TJob& job) {
  std::unique_lock<std::mutex> guard(Lock);
  JobDone.wait(guard, [&] { return job.State == TJob::TState::Done; });
}

void TWorkerPool::Discard() noexcept {
  std::unique_lock<std::mutex> guard(Lock);
  for (; Queued > 0; --Queued, Head = (Head + 1) % Queue.size()) Queue[Head]->State = TJob::TState::Idle;
  // Jobs already running are not cut short but waited for.
  JobDone.wait(guard, [&] { return Running == 0; });
}

void TWorkerPool::Work(std::uint32_t worker) {
  for (;;) {
    TJob* job = nullptr;
    {
      std::unique_lock<std::mutex> guard(Lock);
      JobReady.wait(guard, [&] { return Stopping || Queued > 0; });
      if (Stopping) return;
      job = Queue[Head];
      Head = (Head + 1) % Queue.size();
      --Queued;
      job->State = TJob::TState::Running;
      ++Running;
    }
    try {
      job->Run(worker);
    } catch (...) {
      // Set before the state turns Done under the lock, so that whoever waited sees it.
      job->Failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> guard(Lock);
      job->State = TJob::TState::Done;
      --Running;
    }
    JobDone.notify_all();
  }
}
