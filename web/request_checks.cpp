#include "web/request_checks.hpp"

#include <strings.h>

#include <charconv>

namespace {

// Spaces and tabs around a header's value; the value may be any bytes, not only UTF-8.
std::string_view trim_spaces(std::string_view value) {
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

bool same_token(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::size_t count_headers(const HeaderList& headers, std::string_view name) {
  std::size_t count = 0;
  for (const auto& header : headers) count += same_token(header.first, name);
  return count;
}

bool method_allowed(const Route& route, std::string_view method) {
  for (const auto& m : route.methods) {
    if (method == m) return true;
  }
  return false;
}

std::string allow_value(const Route& route) {
  std::string allow;
  for (const auto& m : route.methods) allow += (allow.empty() ? "" : ", ") + m;
  return allow;
}

// A body's length is either declared once, in digits, or given by chunks; anything else could
// be read two ways, by us and by whatever stands between the client and us.
std::optional<HttpResponse> refuse_framing(const HeaderList& headers) {
  const std::size_t lengths = count_headers(headers, "Content-Length");
  const std::size_t codings = count_headers(headers, "Transfer-Encoding");
  if (lengths > 1 || codings > 1 || (lengths && codings)) {
    return refusal_response(400, "the body's length is declared more than once");
  }
  if (codings && !same_token(trim_spaces(header_value(headers, "Transfer-Encoding")), "chunked")) {
    return refusal_response(501, "only the chunked transfer coding is understood");
  }
  if (lengths) {
    const std::string declared = header_value(headers, "Content-Length");
    const std::string_view value = trim_spaces(declared);
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (value.empty() || error == std::errc::invalid_argument ||
        end != value.data() + value.size()) {
      return refusal_response(400, "Content-Length is not a number");
    }
    if (error == std::errc::result_out_of_range || length > MAX_BODY_BYTES) {
      return refusal_response(413, "the request is too large");
    }
  }
  return std::nullopt;
}

}  // namespace

const Route* find_route(const std::vector<Route>& routes, std::string_view path) {
  for (const auto& route : routes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

std::optional<HttpResponse> refuse_by_head(const RequestHead& head,
                                           const std::vector<Route>& routes, int port) {
  if (head.line_bytes > MAX_HEADER_BYTES) return refusal_response(414, "the URL is too long");
  if (head.bytes > MAX_HEADER_BYTES)
    return refusal_response(431, "the request's headers are too large");
  if (auto refusal = refuse_framing(head.headers)) return refusal;
  // A page of another site, reaching us through a name that resolves to 127.0.0.1 (DNS
  // rebinding), sends its own host name: refusing it keeps that page from reading the app or
  // spending the user's key.
  const std::string host = header_value(head.headers, "Host");
  const std::string suffix = ":" + std::to_string(port);
  if (count_headers(head.headers, "Host") != 1 ||
      (host != "127.0.0.1" + suffix && host != "localhost" + suffix)) {
    return refusal_response(403, "unknown host");
  }
  const Route* route = find_route(routes, head.path);
  if (!route) return refusal_response(404, "not found");
  if (!method_allowed(*route, head.method)) {
    HttpResponse refusal = refusal_response(405, "method not allowed");
    refusal.headers.emplace_back("Allow", allow_value(*route));
    return refusal;
  }
  if (route->takes_body && !count_headers(head.headers, "Content-Length") &&
      !count_headers(head.headers, "Transfer-Encoding")) {
    return refusal_response(411, "the request must declare its body's length");
  }
  const std::string declared = header_value(head.headers, "Content-Encoding");
  const std::string_view encoding = trim_spaces(declared);
  if (!encoding.empty() && !same_token(encoding, "identity")) {
    return refusal_response(415, "the body must not be encoded (Content-Encoding)");
  }
  return std::nullopt;
}
