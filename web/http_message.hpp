#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as the handlers see it: whole, its body read within the size limit.
struct HttpRequest {
  std::string method;
  std::string path;  // without the query
  HeaderList headers;
  std::string body;
  HeaderList query;  // its parameters, decoded, in order
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  HeaderList headers;               // besides Content-Type
  std::function<void()> once_sent;  // run once the answer has gone out (or its client left)
};

// The value of the first header of that name (compared without case), or "" when there is none.
std::string header_value(const HeaderList& headers, std::string_view name);

// The response of a refusal: status and a JSON body {"error": message}.
HttpResponse refusal_response(int status, const std::string& message);
