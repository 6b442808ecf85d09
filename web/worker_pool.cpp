/*
 * Worker threads take jobs from one mutex-guarded queue and call them with the lock released.
 * Stopping empties the queue, answers what was waiting, then waits for the running count to reach
 * zero.
 */
#include "web/worker_pool.hpp"

WorkerPool::WorkerPool(std::size_t workers) {
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() { stop(std::chrono::milliseconds::max()); }

void WorkerPool::enqueue(Job job) {
  {
    std::unique_lock lock(mutex_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  // Runs on the caller's own thread, after the lock's scope has ended.
  job(false);
}

bool WorkerPool::stop(std::chrono::milliseconds grace) {
  std::deque<Job> cancelled;
  std::unique_lock lock(mutex_);
  stopping_ = true;
  cancelled.swap(jobs_);
  wake_.notify_all();
  lock.unlock();
  for (auto& job : cancelled) job(false);
  lock.lock();
  const auto none_running = [this] { return running_ == 0; };
  // Waiting without a deadline, since wait_for would overflow adding this to the current time.
  if (grace == std::chrono::milliseconds::max()) {
    idle_.wait(lock, none_running);
    return true;
  }
  return idle_.wait_for(lock, grace, none_running);
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Counted before unlocking, so stop cannot see zero while a popped job is unfinished.
    ++running_;
    lock.unlock();
    job(true);
    lock.lock();
    if (--running_ == 0) idle_.notify_all();
  }
}
