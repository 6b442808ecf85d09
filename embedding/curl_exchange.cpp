/*
 * Carries one POST to the embedding service on a libcurl easy handle, whether the caller runs it
 * alone or on a multi handle. An endpoint is made once and shared by the requests. For each
 * attempt prepare_exchange clears the old answer and sets the options, the caller runs the
 * transfer while the callbacks fill the Exchange, and finish_exchange records the outcome. Only
 * then can classify_exchange and describe_failure be asked about it.
 */
#include "embedding/curl_exchange.hpp"

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "embedding/checked_url.hpp"
#include "embedding/embed_messages.hpp"

namespace {

// libcurl hands over the body in pieces of its own choosing, so they are appended. Returning any
// other number than the one received would make it abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<Exchange*>(user)->response.append(data, size * n);
  return size * n;
}

// Keeps the two headers that say how long to wait after a 429.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * n);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view name = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    // Header names are case-insensitive. The length is tested first because the comparison alone
    // would also accept a longer name with this beginning, and could read past the end of a
    // shorter one.
    if (name.size() == 11 && strncasecmp(name.data(), "retry-after", 11) == 0) {
      exchange.retry_after = value;
    } else if (name.size() == 17 && strncasecmp(name.data(), "x-ratelimit-reset", 17) == 0) {
      exchange.rate_limit_reset = value;
    }
  }
  return size * n;
}

}  // namespace

CurlEasy new_easy_handle() {
  static std::once_flag once;
  // libcurl's global set-up must come before any handle; threads that arrive together wait here
  // until it is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlEasy easy(curl_easy_init());
  if (!easy) throw std::runtime_error("cannot start an HTTP client");
  return easy;
}

ServiceEndpoint make_endpoint(const std::string& base_url, const std::string& api_key) {
  ServiceEndpoint endpoint{base_url + "/v1/embed", nullptr, is_loopback_url(base_url)};
  curl_slist* list = nullptr;
  // A name with nothing after the colon removes that header: without Expect, libcurl does not hold
  // back a large body to wait for a "100 Continue".
  for (const std::string& header :
       {std::string("Authorization: Bearer ") + api_key,
        std::string("Content-Type: application/json"), std::string("Accept: application/json"),
        std::string("Expect:")}) {
    // A failed append returns null and leaves the old list as it was, so list is kept until the
    // result is known and can still be freed.
    curl_slist* grown = curl_slist_append(list, header.c_str());
    if (!grown) {
      curl_slist_free_all(list);
      throw std::runtime_error("cannot build request headers");
    }
    list = grown;
  }
  endpoint.headers.reset(list);
  return endpoint;
}

void prepare_exchange(CURL* easy, const ServiceEndpoint& endpoint, const RetryPolicy& policy,
                      Exchange& exchange) {
  // A retry uses the same exchange. Without this the new body would be appended to the old one,
  // and an earlier Retry-After could set the wait for a later answer. request_body is kept for
  // sending again.
  exchange.response.clear();
  exchange.retry_after.clear();
  exchange.rate_limit_reset.clear();
  exchange.status = 0;
  exchange.error[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_URL, endpoint.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Plain http is allowed only to this machine; a proxy from the environment would carry the
  // request, key and all, in clear to wherever it is.
  if (endpoint.direct) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, endpoint.headers.get());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "mekorot/" MEKOROT_VERSION);
  // libcurl does not copy the body. It keeps this pointer, as well as those to exchange and its
  // error buffer below, so exchange must neither move nor change its request_body until the
  // transfer ends.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, exchange.request_body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(exchange.request_body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, exchange.error);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, policy.connect_timeout_ms);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, policy.request_timeout_ms);
  // Keeps libcurl from using signals for time-outs, which would not suit a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // gzip shrinks a 1 MB answer to a third; brotli, which a server may prefer, costs more time
  // to compress than it saves.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
}

void finish_exchange(CURL* easy, CURLcode result, Exchange& exchange) {
  exchange.result = result;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &exchange.status);
}

Verdict classify_exchange(const Exchange& exchange) {
  // To libcurl an HTTP error status is still a completed transfer, so the status is judged only
  // here; after a transport failure it may be 0.
  if (exchange.result == CURLE_OK) return classify_status(exchange.status);
  return is_transient(exchange.result) ? Verdict::transient : Verdict::final;
}

bool is_transient(CURLcode result) {
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

std::string describe_failure(const Exchange& exchange, const std::string& key) {
  if (exchange.result != CURLE_OK) {
    // The error buffer, emptied before each attempt, can stay empty even on failure; the general
    // text for the code then stands in.
    const std::string detail =
        exchange.error[0] ? exchange.error : curl_easy_strerror(exchange.result);
    return "no answer from the embedding service (" + detail + ")";
  }
  std::string text = "the embedding service answered " + std::to_string(exchange.status);
  const std::string message = service_message(exchange.response, key);
  if (!message.empty()) text += ": " + message;
  return text;
}
