/*
 * Lends a fixed pool of threads to callers that want one task run several times at once. A caller
 * queues an offer, runs the task itself, then closes the offer and waits for helpers already
 * inside it, so it gets through even when no helper is free.
 */
#include "retrieval/scan_helpers.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// One search's offer of work to the helpers.
struct Offer {
  // Borrowed from the caller, so a helper may follow it only after counting itself in running
  // while closed is false.
  const std::function<void()>* work;
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t running = 0;
  bool closed = false;  // the search is done: late helpers leave it
};

struct Helpers {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Offer>> offers;
  bool stopping = false;
  std::vector<std::thread> threads;

  explicit Helpers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back([this] { serve(); });
  }
  ~Helpers() {
    {
      const std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    for (auto& t : threads) t.join();
  }

  void serve() {
    for (;;) {
      std::shared_ptr<Offer> offer;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping || !offers.empty(); });
        if (stopping) return;
        offer = std::move(offers.front());
        offers.pop_front();
      }
      {
        const std::lock_guard lock(offer->mutex);
        // Tested and counted under one lock; otherwise the caller could see running at 0 and
        // return just before work is called.
        if (offer->closed) continue;
        ++offer->running;
      }
      (*offer->work)();
      const std::lock_guard lock(offer->mutex);
      if (--offer->running == 0) offer->finished.notify_all();
    }
  }
};

Helpers& helpers() {
  // hardware_concurrency() may give 0, which would wrap below zero without the max: 8 makes 7
  // helpers, 0 or 1 none.
  static Helpers pool(std::max(1u, std::thread::hardware_concurrency()) - 1);
  return pool;
}

}  // namespace

std::size_t scan_helper_count() { return helpers().threads.size(); }

void run_with_helpers(std::size_t count, const std::function<void()>& work) {
  Helpers& pool = helpers();
  count = std::min(count, pool.threads.size());
  auto offer = std::make_shared<Offer>();
  offer->work = &work;
  if (count > 0) {
    {
      const std::lock_guard lock(pool.mutex);
      // Entries left in the queue after the caller returns still own the offer, so its closed flag
      // stays readable.
      for (std::size_t i = 0; i < count; ++i) pool.offers.push_back(offer);
    }
    pool.wake.notify_all();
  }
  work();
  std::unique_lock lock(offer->mutex);
  offer->closed = true;
  offer->finished.wait(lock, [&offer] { return offer->running == 0; });
}
