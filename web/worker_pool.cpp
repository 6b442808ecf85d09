#include "web/worker_pool.hpp"

#include <iostream>
#include <system_error>

WorkerPool::WorkerPool(std::size_t max_workers) : max_workers_(max_workers) {}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> job) {
  {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (!stopping_ && jobs_.size() > idle_ && workers_.size() < max_workers_) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error& e) {
        // The system has no thread to give: the connection waits for a worker to come free,
        // and the server goes on instead of ending in its accept loop.
        std::cerr << "mekorot: cannot start another worker (" << e.what() << ")" << std::endl;
      }
    }
  }
  wake_.notify_one();
}

void WorkerPool::shutdown() {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // Nothing is started once stopping is set, so the list no longer changes.
  for (auto& worker : workers_) worker.join();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    // Connections already accepted are still served before the pool ends.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}
