#include "web/http_message.hpp"

#include <strings.h>

#include <nlohmann/json.hpp>

std::string header_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return "";
}

HttpResponse refusal_response(int status, const std::string& message) {
  // A message may quote what the client sent, which need not be UTF-8.
  const auto body = nlohmann::json{{"error", message}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  return {status, "application/json; charset=utf-8", body, {}, {}};
}
