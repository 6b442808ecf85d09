// A book's passages in batches of at most 96 texts, several requests in flight on one curl
// multi handle: one thread, no locks. Throttling narrows the window of requests in flight and a
// run of successes widens it again.

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <stdexcept>

#include "embedding/document_batches.hpp"

#include "embedding/cohere_client.hpp"
#include "embedding/embed_messages.hpp"
#include "embedding/progress.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A run of consecutive texts sent as one request. The default not_before is the clock's epoch, so
// a new batch is due at once.
struct Batch {
  std::size_t first = 0;
  std::size_t count = 0;
  int failures = 0;  // transient ones; throttling is not counted
  int throttles = 0;
  Clock::time_point not_before;
};

// One request slot, reused for batch after batch. libcurl holds pointers into exchange, so a
// Transfer is kept behind a unique_ptr: its address stays the same while it moves between active
// and idle.
struct Transfer {
  CurlEasy easy;
  Exchange exchange;
  std::size_t batch = 0;
};

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Keeps every transfer attached to the multi handle and detaches them on every way out.
struct Flight {
  std::unique_ptr<CURLM, MultiDeleter> multi{curl_multi_init()};
  std::vector<std::unique_ptr<Transfer>> active;
  std::vector<std::unique_ptr<Transfer>> idle;

  // An easy handle must leave the multi handle before either is cleaned up. The members then go in
  // reverse order, the transfers first and multi last.
  ~Flight() {
    for (auto& t : active) curl_multi_remove_handle(multi.get(), t->easy.get());
  }
};

// The state of one run. A batch not yet done is either in waiting or carried by an active
// transfer. The window starts at max_in_flight and moves between that and 1.
struct Scheduler {
  const EmbeddingClient& client;
  DocumentJob& job;
  std::vector<Batch> batches;
  std::deque<std::size_t> waiting;  // batches to send, each when its not_before has come
  int window;
  int successes_in_a_row = 0;
  Clock::time_point last_success = Clock::now();
  Clock::time_point last_narrowed;
  Progress progress;
  std::vector<double> rows;  // scratch for one answer
};

[[noreturn]] void fail(const Scheduler& s, const std::string& what) {
  throw std::runtime_error(
      without_key("embedding " + s.job.label + ": " + what, s.client.settings.api_key));
}

void start_transfer(Scheduler& s, Flight& flight, std::size_t batch_index) {
  std::unique_ptr<Transfer> t;
  if (flight.idle.empty()) {
    t = std::make_unique<Transfer>();
    t->easy = new_easy_handle();
  } else {
    t = std::move(flight.idle.back());
    flight.idle.pop_back();
  }
  const Batch& b = s.batches[batch_index];
  t->batch = batch_index;
  t->exchange.request_body =
      embed_request_body(s.job.texts.subspan(b.first, b.count), INPUT_TYPE_DOCUMENT);
  // The body must be complete before this call, which hands libcurl its address and size.
  prepare_exchange(t->easy.get(), s.client.endpoint, s.client.settings.document_policy,
                   t->exchange);
  // Until it has been added, t belongs to this function alone, so a failure here leaves nothing in
  // active for ~Flight to detach.
  if (curl_multi_add_handle(flight.multi.get(), t->easy.get()) != CURLM_OK) {
    fail(s, "cannot start a request");
  }
  flight.active.push_back(std::move(t));
}

void accept_answer(Scheduler& s, Transfer& t) {
  const Batch& b = s.batches[t.batch];
  s.rows.clear();
  // While the job's width is 0 the first answer sets it, and every later one must match: after
  // vectors 1024 wide, an answer 768 wide ends the run.
  std::size_t width = s.job.width;
  try {
    parse_embed_response(t.exchange.response, b.count, width, s.rows);
  } catch (const std::runtime_error& e) {
    fail(s, e.what());
  }
  s.job.width = width;
  s.job.sink(b.first, s.rows, width);
  // Set only after the sink has returned, so a batch whose storing threw is not marked as done.
  s.job.batch_done[t.batch] = true;
  s.last_success = Clock::now();
  advance_progress(s.progress, b.count);
  // Widening is slow on purpose of the count: at a window of 4, four successes with no throttling
  // between them make it 5, and five more make it 6.
  if (++s.successes_in_a_row >= s.window && s.window < s.client.settings.max_in_flight) {
    ++s.window;
    s.successes_in_a_row = 0;
  }
}

// Puts the batch back in the queue with a time before which it must not be sent. Throttling never
// uses up its attempts; only the stall limit in embed_documents ends a run that is throttled
// without end.
void retry_later(Scheduler& s, Transfer& t, Verdict verdict) {
  Batch& b = s.batches[t.batch];
  const RetryPolicy& policy = s.client.settings.document_policy;
  const auto now = Clock::now();
  std::chrono::milliseconds wait;
  if (verdict == Verdict::throttled) {
    s.successes_in_a_row = 0;
    // Several answers of one burst are one signal: narrow at most once a second.
    if (now - s.last_narrowed >= std::chrono::seconds(1)) {
      // Halves down to one request: 8, 4, 2, 1.
      s.window = std::max(1, s.window / 2);
      s.last_narrowed = now;
    }
    // The argument of value_or is evaluated even when the service named a delay, so throttles goes
    // up with each throttled answer and a later back-off starts from the full count.
    wait = requested_delay(t.exchange.retry_after, t.exchange.rate_limit_reset,
                           std::chrono::system_clock::now(), policy.max_delay)
               .value_or(backoff_delay(policy, ++b.throttles, jitter()));
  } else {
    // The count includes this failure: with max_attempts at 5, the fifth one ends the run.
    if (++b.failures >= policy.max_attempts) {
      fail(s, describe_failure(t.exchange, s.client.settings.api_key) + ", after " +
                  std::to_string(b.failures) + " attempts");
    }
    wait = backoff_delay(policy, b.failures, jitter());
  }
  // Sleeping here would stop the other transfers, which are driven by this same thread, so the
  // wait is only noted.
  b.not_before = now + wait;
  s.waiting.push_back(t.batch);
}

void finish_transfer(Scheduler& s, Flight& flight, CURL* easy, CURLcode result) {
  const auto it = std::find_if(flight.active.begin(), flight.active.end(),
                               [easy](const auto& t) { return t->easy.get() == easy; });
  // Detached and taken out of active before the answer is judged. If a step below throws, t closes
  // its own handle and ~Flight no longer meets it.
  curl_multi_remove_handle(flight.multi.get(), easy);
  std::unique_ptr<Transfer> t = std::move(*it);
  flight.active.erase(it);
  finish_exchange(easy, result, t->exchange);
  const Verdict verdict = classify_exchange(t->exchange);
  if (verdict == Verdict::success) {
    accept_answer(s, *t);
  } else if (verdict == Verdict::final) {
    fail(s, describe_failure(t->exchange, s.client.settings.api_key));
  } else {
    retry_later(s, *t, verdict);
  }
  // Reached after success or a planned retry; the slot and its easy handle serve the next batch.
  flight.idle.push_back(std::move(t));
}

// Starts every waiting batch whose time has come while the window has room.
void start_due(Scheduler& s, Flight& flight) {
  const auto now = Clock::now();
  // The count is taken beforehand so that each batch is looked at once, though some are put back.
  // The whole queue is gone through because a batch that is due may stand behind one that is not;
  // those left keep their order.
  for (std::size_t n = s.waiting.size(); n > 0; --n) {
    const std::size_t batch = s.waiting.front();
    s.waiting.pop_front();
    if (static_cast<int>(flight.active.size()) < s.window && s.batches[batch].not_before <= now) {
      start_transfer(s, flight, batch);
    } else {
      s.waiting.push_back(batch);
    }
  }
}

// How long to sleep at most before a waiting batch may be due; with the window full, only an
// answer can free a place.
int poll_timeout_ms(const Scheduler& s, const Flight& flight) {
  const auto now = Clock::now();
  auto next = std::chrono::milliseconds(1000);
  if (static_cast<int>(flight.active.size()) >= s.window) return static_cast<int>(next.count());
  for (const std::size_t batch : s.waiting) {
    // Rounded up, since a remainder of 0.3 ms cut to 0 would make the loop spin until the batch is
    // due. An overdue batch gives 0, and the result never exceeds one second, so the stall check
    // keeps running.
    const auto due =
        std::chrono::ceil<std::chrono::milliseconds>(s.batches[batch].not_before - now);
    next = std::clamp(due, std::chrono::milliseconds(0), next);
  }
  return static_cast<int>(next.count());
}

}  // namespace

void embed_documents(const EmbeddingClient& client, DocumentJob& job) {
  const std::size_t n_batches = batch_count(job.texts.size());
  // A resumed job brings its flags with it; only the ones it lacks are added, as not done.
  job.batch_done.resize(n_batches, false);
  Scheduler s{client, job, {}, {}, client.settings.max_in_flight, 0, Clock::now(), {}, {}, {}};
  std::size_t already = 0;
  for (std::size_t i = 0; i < n_batches; ++i) {
    const std::size_t first = i * MAX_TEXTS_PER_REQUEST;
    // The last batch takes what is left: 200 texts give batches of 96, 96 and 8.
    const std::size_t count = std::min(MAX_TEXTS_PER_REQUEST, job.texts.size() - first);
    s.batches.push_back({first, count, 0, 0, {}});
    if (job.batch_done[i]) {
      already += count;
    } else {
      s.waiting.push_back(i);
    }
  }
  if (s.waiting.empty()) return;
  s.progress = start_progress(job.label, job.texts.size(), already);
  Flight flight;
  if (!flight.multi) fail(s, "cannot start the HTTP client");
  curl_multi_setopt(flight.multi.get(), CURLMOPT_MAXCONNECTS,
                    static_cast<long>(client.settings.max_in_flight));
  // Each round starts what is due, lets libcurl move data, handles the finished transfers and then
  // sleeps until there is activity or a batch may be due. A batch put back by retry_later keeps
  // the loop going.
  while (!s.waiting.empty() || !flight.active.empty()) {
    start_due(s, flight);
    int running = 0;
    curl_multi_perform(flight.multi.get(), &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(flight.multi.get(), &queued)) {
      // The handle and the result are passed by value because msg is no longer valid once its
      // handle has been removed from multi.
      if (msg->msg == CURLMSG_DONE) finish_transfer(s, flight, msg->easy_handle, msg->data.result);
    }
    // Measured from the last accepted answer, not from the start, so a long book may take as long
    // as it needs while answers keep coming.
    if (Clock::now() - s.last_success > client.settings.document_policy.stall_limit) {
      fail(s, "gave up: no request succeeded for " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                     client.settings.document_policy.stall_limit)
                                     .count()) +
                  " s (the service keeps throttling or failing)");
    }
    // After the last answer there is nothing to wait for, and polling would only sleep out its
    // time-out.
    if (!flight.active.empty() || !s.waiting.empty()) {
      curl_multi_poll(flight.multi.get(), nullptr, 0, poll_timeout_ms(s, flight), nullptr);
    }
  }
  finish_progress(s.progress);
}
