/*
 * Admits a request body in three steps, declared media type, syntax, then shape, so that a body
 * declared as something else is refused before it is parsed.
 */
#include "web/json_body.hpp"

#include <cctype>
#include <string>

#include "web/http_refusal.hpp"

namespace {

// The media type of a Content-Type value, lower-cased, without parameters or spaces.
std::string media_type(const std::string& content_type) {
  // Without a ';' find() gives npos and the whole value is kept; "Application/JSON; charset=utf-8"
  // comes out as "application/json".
  const std::string type = content_type.substr(0, content_type.find(';'));
  std::string out;
  for (const char c : type) {
    if (c != ' ' && c != '\t')
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

nlohmann::json json_object_body(const HttpRequest& request) {
  if (media_type(header_value(request.headers, "Content-Type")) != "application/json") {
    throw HttpRefusal(415, "the body must be JSON (Content-Type: application/json)");
  }
  // With exceptions off, parse() reports bad input as a discarded value.
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded()) throw HttpRefusal(400, "the body is not valid JSON");
  if (!body.is_object()) throw HttpRefusal(400, "the body must be a JSON object");
  return body;
}
