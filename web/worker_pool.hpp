#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The server's workers. A connection holds its worker for as long as it trickles in a request
// or idles between keep-alive requests, so a fixed pool lets a few slow clients stall everyone
// else. This pool starts a worker whenever none is free, up to a cap; workers are kept once
// started (an idle one costs a sleeping thread), so the count settles at the load's peak.
struct WorkerPool final : httplib::TaskQueue {
  explicit WorkerPool(std::size_t max_workers);
  ~WorkerPool() override;

  void enqueue(std::function<void()> job) override;
  void shutdown() override;

 private:
  void work();

  const std::size_t max_workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};
