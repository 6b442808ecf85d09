/*
 * Takes the service settings from the environment and embeds single questions with blocking
 * requests. The settings are checked before a client is built from them. Each question then
 * borrows an easy handle from the client's pool and tries until it succeeds, fails for good or
 * runs out of attempts or time. The pool's mutex is held only while a handle is taken or returned,
 * so questions on several threads do not wait for each other's transfers.
 */
#include "embedding/cohere_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "embedding/checked_url.hpp"
#include "embedding/embed_messages.hpp"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The base address without trailing slashes.
std::string checked_base_url(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return checked_url(base, "COHERE_BASE_URL");
}

}  // namespace

EmbeddingSettings embedding_settings_from_environment() {
  EmbeddingSettings settings;
  settings.api_key = env("COHERE_API_KEY");
  if (settings.api_key.empty()) {
    throw std::runtime_error("COHERE_API_KEY is not set: set it to your Cohere API key");
  }
  for (const char c : settings.api_key) {
    // A line break in the key would end its header line early. Where char is signed, bytes from
    // 0x80 up are negative and fail the first test; elsewhere they fail the second.
    if (c <= ' ' || c > '~') {
      throw std::runtime_error(
          "COHERE_API_KEY holds a character that cannot be sent (spaces, control characters and "
          "non-ASCII are not allowed)");
    }
  }
  const std::string base = env("COHERE_BASE_URL");
  settings.base_url = checked_base_url(base.empty() ? DEFAULT_BASE_URL : base);
  return settings;
}

EmbeddingClient create_embedding_client(EmbeddingSettings settings) {
  // Built before settings is moved from, since it reads the address and the key out of it.
  ServiceEndpoint endpoint = make_endpoint(settings.base_url, settings.api_key);
  new_easy_handle();  // initialises libcurl on this thread, before any other starts
  return EmbeddingClient{std::move(settings), std::move(endpoint)};
}

namespace {

CurlEasy take_handle(HandlePool& pool) {
  {
    const std::lock_guard lock(pool.mutex);
    if (!pool.idle.empty()) {
      CurlEasy easy = std::move(pool.idle.back());
      pool.idle.pop_back();
      return easy;
    }
  }
  return new_easy_handle();
}

void give_back(HandlePool& pool, CurlEasy easy) {
  const std::lock_guard lock(pool.mutex);
  pool.idle.push_back(std::move(easy));
}

}  // namespace

std::vector<double> embed_query(const EmbeddingClient& client, std::string_view question) {
  const RetryPolicy& policy = client.settings.query_policy;
  const std::string_view texts[] = {question};
  Exchange exchange;
  exchange.request_body = embed_request_body(texts, INPUT_TYPE_QUERY);
  CurlEasy easy = take_handle(*client.query_handles);
  // The deadline limits when another attempt may start; one already running is ended only by the
  // policy's request time-out.
  const auto deadline = std::chrono::steady_clock::now() + policy.stall_limit;
  for (int attempt = 1;; ++attempt) {
    prepare_exchange(easy.get(), client.endpoint, policy, exchange);
    finish_exchange(easy.get(), curl_easy_perform(easy.get()), exchange);
    const Verdict verdict = classify_exchange(exchange);
    if (verdict == Verdict::success) {
      std::vector<double> vector;
      std::size_t width = 0;
      // A width of 0 accepts whatever width the answer has. If parsing throws, easy is closed by
      // its owner instead of going back to the pool.
      parse_embed_response(exchange.response, 1, width, vector);
      give_back(*client.query_handles, std::move(easy));
      return vector;
    }
    auto wait = backoff_delay(policy, attempt, jitter());
    if (verdict == Verdict::throttled) {
      wait = requested_delay(exchange.retry_after, exchange.rate_limit_reset,
                             std::chrono::system_clock::now(), policy.max_delay)
                 .value_or(wait);
    }
    // The wait is counted before it is slept, so a retry that would start past the deadline fails
    // now.
    if (verdict == Verdict::final || attempt >= policy.max_attempts ||
        std::chrono::steady_clock::now() + wait > deadline) {
      give_back(*client.query_handles, std::move(easy));
      throw std::runtime_error(without_key(
          "embedding the question: " + describe_failure(exchange, client.settings.api_key),
          client.settings.api_key));
    }
    std::this_thread::sleep_for(wait);
  }
}
