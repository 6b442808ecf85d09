/*
 * Spreads a task over the calling thread and a fixed pool of helper threads. run_with_helpers
 * queues one shared Offer once for each helper it wants, runs the work itself, then closes the
 * Offer and waits for the runs still going. parallel_for builds on it, with runs drawing chunks
 * from a counter. The pool's mutex guards the queue, and each Offer's own mutex guards its state.
 */
#include "corpus/parallel_for.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// One search's offer of work to the helpers.
struct Offer {
  // Points at the caller's function, so only the caller or a run counted in running may follow it;
  // the Offer itself is shared and can outlive the call.
  const std::function<void()>* work;
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t running = 0;
  bool closed = false;         // the search is done: late helpers leave it
  std::exception_ptr failure;  // the first run's that threw, rethrown to the search
};

void run_caught(Offer& offer) {
  try {
    (*offer.work)();
  } catch (...) {
    const std::lock_guard lock(offer.mutex);
    if (!offer.failure) offer.failure = std::current_exception();
  }
}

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
        // Checking closed and raising running under one lock leaves no gap: either the caller sees
        // this run and waits for it, or the run sees closed and never touches work.
        if (offer->closed) continue;
        ++offer->running;
      }
      run_caught(*offer);
      const std::lock_guard lock(offer->mutex);
      if (--offer->running == 0) offer->finished.notify_all();
    }
  }
};

Helpers& helpers() {
  // hardware_concurrency may return 0, which max turns into 1 and so into no helpers; 8 cores give
  // 7.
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
      for (std::size_t i = 0; i < count; ++i) pool.offers.push_back(offer);
    }
    pool.wake.notify_all();
  }
  // The helpers read the caller's stack: it returns, or throws, only once they are done.
  run_caught(*offer);
  std::unique_lock lock(offer->mutex);
  offer->closed = true;
  offer->finished.wait(lock, [&offer] { return offer->running == 0; });
  if (offer->failure) std::rethrow_exception(offer->failure);
}

void parallel_for(std::size_t n, std::size_t chunk, std::size_t runs,
                  const std::function<void(std::size_t, std::size_t, std::size_t)>& body) {
  if (runs == 0) runs = 1 + scan_helper_count();
  if (runs == 1 || n <= chunk) {
    if (n > 0) body(0, n, 0);
    return;
  }
  std::atomic<std::size_t> next{0}, slot{0};
  const std::function<void()> work = [&] {
    // Numbers runs, not threads: a helper that takes the same offer twice gets a new number. With
    // n = 10 and chunk = 4, the runs share [0, 4), [4, 8) and [8, 10), and drawing 12 ends a run.
    const std::size_t run = slot.fetch_add(1);
    for (std::size_t first = next.fetch_add(chunk); first < n; first = next.fetch_add(chunk)) {
      body(first, std::min(n, first + chunk), run);
    }
  };
  run_with_helpers(runs - 1, work);
}
