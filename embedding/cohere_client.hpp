#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/matrix.hpp"
#include "embedding/curl_exchange.hpp"
#include "embedding/document_job.hpp"
#include "embedding/embed_messages.hpp"
#include "embedding/retry_policy.hpp"

inline constexpr const char* DEFAULT_BASE_URL = "https://api.cohere.com";
// Requests of one book kept in flight at once.
inline constexpr int MAX_IN_FLIGHT = 8;

struct EmbeddingSettings {
  std::string base_url;  // no trailing slash, no /v1
  std::string api_key;
  int max_in_flight = MAX_IN_FLIGHT;
  RetryPolicy document_policy = DOCUMENT_POLICY;
  RetryPolicy query_policy = QUERY_POLICY;
};

// Reads COHERE_API_KEY and COHERE_BASE_URL. Throws when the key is empty or holds anything but
// printable ASCII, or when the base is not https (plain http only to this machine).
EmbeddingSettings embedding_settings_from_environment();

// Easy handles kept between questions so their connections stay open.
struct HandlePool {
  std::mutex mutex;
  std::vector<CurlEasy> idle;
};

// The one link to the service, shared by every request thread.
struct EmbeddingClient {
  EmbeddingSettings settings;
  ServiceEndpoint endpoint;
  std::unique_ptr<HandlePool> query_handles = std::make_unique<HandlePool>();
};

EmbeddingClient create_embedding_client(EmbeddingSettings settings);

// The query vector of a question, sent exactly as it arrived. Safe from many threads at once.
std::vector<double> embed_query(const EmbeddingClient& client, std::string_view question);
