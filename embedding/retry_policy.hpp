#pragma once

#include <chrono>
#include <optional>
#include <string_view>

// How patient one kind of request is with the service.
struct RetryPolicy {
  int max_attempts;                       // for transient failures; throttling does not count
  std::chrono::milliseconds base_delay;   // first backoff, doubled at each retry
  std::chrono::milliseconds max_delay;    // longest single wait
  std::chrono::milliseconds stall_limit;  // give up after this long without any success
  long connect_timeout_ms;
  long request_timeout_ms;
};

using namespace std::chrono_literals;

// A book's batches: a 96-text request is large and the rate limit low, so waits are long.
inline constexpr RetryPolicy DOCUMENT_POLICY{6, 1000ms, 60s, 15min, 10'000, 120'000};
// A question: a person is waiting at the page.
inline constexpr RetryPolicy QUERY_POLICY{3, 300ms, 3s, 20s, 5'000, 10'000};

enum class Verdict { success, throttled, transient, final };

// 200 succeeds; 429 is throttling; 408 and 5xx but 501 are worth another try; the rest is final.
Verdict classify_status(long status);

// The n-th retry's wait (n from 1): base × 2^(n-1), capped, with ±10 % jitter from jitter01 in [0,
// 1).
std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, int retry, double jitter01);

// The wait the service asks for: Retry-After (seconds or an HTTP date), else X-RateLimit-Reset
// (Unix seconds, or seconds from now when small), capped at max_delay.
std::optional<std::chrono::milliseconds> requested_delay(std::string_view retry_after,
                                                         std::string_view rate_limit_reset,
                                                         std::chrono::system_clock::time_point now,
                                                         std::chrono::milliseconds max_delay);

// A number in [0, 1) for jitter, from a generator of the calling thread.
double jitter();
