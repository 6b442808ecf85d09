#include "embedding/checked_url.hpp"

#include <curl/curl.h>

#include <stdexcept>

std::string checked_url(const std::string& url, const std::string& setting) {
  CURLU* parsed = curl_url();
  if (!parsed) throw std::runtime_error("cannot parse " + setting);
  char* scheme = nullptr;
  char* host = nullptr;
  const bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  const std::string scheme_text = scheme ? scheme : "", host_text = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  if (!ok) throw std::runtime_error(setting + " is not a valid address: " + url);
  const bool loopback = host_text == "127.0.0.1" || host_text == "localhost" ||
                        host_text == "[::1]" || host_text == "::1";
  if (scheme_text == "https" || (scheme_text == "http" && loopback)) return url;
  throw std::runtime_error(setting + " must use https (plain http only to this machine): " + url);
}
