#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http_message.hpp"

inline constexpr std::size_t MAX_BODY_BYTES = 1 << 20;
inline constexpr std::size_t MAX_HEADER_BYTES = 16 << 10;

using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

struct Route {
  std::string path;
  std::vector<std::string> methods;  // as the Allow header lists them
  bool takes_body;                   // a request without a declared length is refused (411)
  bool slow;                         // runs on a worker, not on the thread that reads the network
  Handler handler;
};

// What is known of a request once its headers are in, before any byte of its body.
struct RequestHead {
  std::string_view method;
  std::string_view path;
  const HeaderList& headers;
  std::size_t bytes;           // the request line and the headers, as sent
  std::size_t line_bytes = 0;  // the request line alone
};

const Route* find_route(const std::vector<Route>& routes, std::string_view path);

// The refusal of a request that its headers settle: too large (414 for the request line alone,
// 431, 413), framed ambiguously (400, 501), for another host (403), path (404) or method (405,
// with Allow), without a length where a body is due (411), or with an encoded body (415).
// nullopt when the body may be read. Only requests addressed to 127.0.0.1:port or
// localhost:port are served.
std::optional<HttpResponse> refuse_by_head(const RequestHead& head,
                                           const std::vector<Route>& routes, int port);
