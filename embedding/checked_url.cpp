/*
 * Judges an address by the scheme and host that libcurl's URL parser finds in it, so a host that
 * merely begins with "localhost" is not taken for this machine.
 */
#include "embedding/checked_url.hpp"

#include <curl/curl.h>

#include <stdexcept>

namespace {

struct UrlParts {
  bool ok = false;
  std::string scheme, host;
};

UrlParts url_parts(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) throw std::runtime_error("cannot parse an address");
  char* scheme = nullptr;
  char* host = nullptr;
  UrlParts parts;
  // The chain stops at the first failure and leaves the later pointers null, hence the tests
  // below; curl_free accepts null. With flags 0, an address without a scheme is refused.
  parts.ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
             curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
             curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  parts.scheme = scheme ? scheme : "";
  parts.host = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  return parts;
}

bool is_loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

}  // namespace

std::string checked_url(const std::string& url, const std::string& setting) {
  const UrlParts parts = url_parts(url);
  if (!parts.ok) throw std::runtime_error(setting + " is not a valid address: " + url);
  if (parts.scheme == "https" || (parts.scheme == "http" && is_loopback_host(parts.host))) {
    return url;
  }
  throw std::runtime_error(setting + " must use https (plain http only to this machine): " + url);
}

bool is_loopback_url(const std::string& url) {
  const UrlParts parts = url_parts(url);
  return parts.ok && is_loopback_host(parts.host);
}
