#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A fixed number of threads for the requests that take time (searches). Connections cost no
// thread while they wait: many asks at once queue here, and slow or idle clients never hold one.
struct WorkerPool {
  // Run with true by a worker; with false when the pool stops before the job's turn, so that its
  // owner can answer without doing the work.
  using Job = std::function<void(bool run)>;

  explicit WorkerPool(std::size_t workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void enqueue(Job job);

  // Takes no more work: waiting jobs and later ones are called with false. Waits up to grace
  // for the running ones; false when one is still running then.
  bool stop(std::chrono::milliseconds grace);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;  // last, so the threads end before the rest goes
};
