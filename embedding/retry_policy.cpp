/*
 * Decides whether a failed request is worth repeating and how long to wait first. The status code
 * gives a verdict; the wait comes either from the response's own header values or from exponential
 * backoff with jitter. Apart from the random generator nothing is kept between calls, and the
 * current time and the jitter are passed in, so the same arguments give the same delay.
 */
#include "embedding/retry_policy.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <string>

Verdict classify_status(long status) {
  if (status == 200) return Verdict::success;
  if (status == 429) return Verdict::throttled;
  // 501 is left final: a server that does not implement the request will not do so on a repeat.
  if (status == 408 || (status >= 500 && status != 501)) return Verdict::transient;
  return Verdict::final;
}

std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, int retry, double jitter01) {
  double ms = static_cast<double>(policy.base_delay.count());
  // Retries count from 1: a base of 500 ms gives 500, 1000, 2000. Doubling stops at the maximum,
  // so a large retry number cannot run away.
  for (int k = 1; k < retry && ms < static_cast<double>(policy.max_delay.count()); ++k) ms *= 2;
  ms = std::min(ms, static_cast<double>(policy.max_delay.count()));
  // Jitter from 0 to 1 scales the capped delay by 0.9 to 1.1, so that clients do not all retry
  // together.
  return std::chrono::milliseconds(static_cast<long long>(ms * (0.9 + 0.2 * jitter01)));
}

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::optional<double> number(std::string_view s) {
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number, so "5s" is refused; the negated comparison refuses NaN as
  // well as negatives.
  if (ec != std::errc() || end != s.data() + s.size() || !(v >= 0)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::chrono::milliseconds> requested_delay(std::string_view retry_after,
                                                         std::string_view rate_limit_reset,
                                                         std::chrono::system_clock::time_point now,
                                                         std::chrono::milliseconds max_delay) {
  const double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  std::optional<double> seconds;
  retry_after = trimmed(retry_after);
  rate_limit_reset = trimmed(rate_limit_reset);
  if (!retry_after.empty()) {
    seconds = number(retry_after);
    if (!seconds) {
      // curl_getdate needs a terminated string, which a view does not promise.
      const std::string date(retry_after);
      const time_t when = curl_getdate(date.c_str(), nullptr);
      // A date already past means no wait; -1 means it could not be parsed.
      if (when >= 0) seconds = std::max(0.0, static_cast<double>(when) - now_s);
    }
  }
  if (!seconds && !rate_limit_reset.empty()) {
    if (const auto reset = number(rate_limit_reset)) {
      // Unix time, or (a small number) seconds from now.
      seconds = *reset > 1e9 ? std::max(0.0, *reset - now_s) : *reset;
    }
  }
  if (!seconds) return std::nullopt;
  // Capped before the conversion: 1e16 seconds, or "inf", fits no count of milliseconds.
  const double capped_ms = std::min(*seconds * 1000, static_cast<double>(max_delay.count()));
  return std::chrono::milliseconds(static_cast<long long>(capped_ms));
}

double jitter() {
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}
