#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "embedding/retry_policy.hpp"

struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// One request to the service and what came back, on one easy handle.
struct Exchange {
  std::string request_body;
  std::string response;
  std::string retry_after;
  std::string rate_limit_reset;
  long status = 0;
  CURLcode result = CURLE_OK;
  char error[CURL_ERROR_SIZE] = {};
};

// The endpoint and the headers every request carries (the key among them).
struct ServiceEndpoint {
  std::string url;
  CurlList headers;
  bool direct = false;  // this machine: never through a proxy
};

ServiceEndpoint make_endpoint(const std::string& base_url, const std::string& api_key);

// Sets up easy for a POST of exchange.request_body; the answer lands in exchange. Keeps the
// handle's connection for the next request.
void prepare_exchange(CURL* easy, const ServiceEndpoint& endpoint, const RetryPolicy& policy,
                      Exchange& exchange);

// Reads status and result after the transfer.
void finish_exchange(CURL* easy, CURLcode result, Exchange& exchange);

// Time-outs, failed connects and dropped connections are worth another try; a refused
// certificate or a malformed address is not.
Verdict classify_exchange(const Exchange& exchange);

// A transport failure that another try may mend: a time-out, a failed connect or look-up, a
// dropped connection.
bool is_transient(CURLcode result);

// What went wrong, for a message: the status and the service's own words (the key masked in them),
// or the transport error.
std::string describe_failure(const Exchange& exchange, const std::string& key);

CurlEasy new_easy_handle();
