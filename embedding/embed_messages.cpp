/*
 * Writes the JSON requests for the embedding service and reads its answers. Vectors, the bulk of
 * the data, are read with simdjson straight into one flat list of doubles, while requests and
 * error messages go through nlohmann::json. An answer that does not fit the request is thrown as
 * std::runtime_error by way of check and bad. Text from the service has the key masked before it
 * goes into a message.
 */
#include "embedding/embed_messages.hpp"

#include <simdjson.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

std::string embed_request_body(std::span<const std::string_view> texts, const char* input_type) {
  nlohmann::json body = {{"texts", nlohmann::json::array()},
                         {"model", EMBED_MODEL},
                         {"input_type", input_type},
                         {"truncate", "END"}};
  auto& list = body["texts"];
  for (const auto text : texts) list.push_back(text);
  // dump throws on invalid UTF-8, so the texts must be valid.
  return body.dump();
}

namespace {

using namespace simdjson;

[[noreturn]] void bad(const std::string& what) {
  throw std::runtime_error("unusable answer from the embedding service: " + what);
}

void check(error_code error, const char* what) {
  if (error) bad(std::string(what) + " (" + error_message(error) + ")");
}

// The array of vectors in either response form.
ondemand::array vectors_of(ondemand::document& doc) {
  ondemand::object root;
  check(doc.get_object().get(root), "not a JSON object");
  ondemand::value embeddings;
  // The search does not depend on where the service puts the field among the others.
  check(root.find_field_unordered("embeddings").get(embeddings), "no embeddings");
  ondemand::json_type type{};
  check(embeddings.type().get(type), "malformed embeddings");
  // The list of vectors stands either directly under "embeddings" or one level down, under
  // "float".
  if (type == ondemand::json_type::object) {
    ondemand::value floats;
    check(embeddings.find_field_unordered("float").get(floats), "no float embeddings");
    embeddings = floats;
  }
  ondemand::array vectors;
  check(embeddings.get_array().get(vectors), "embeddings is not a list");
  return vectors;
}

}  // namespace

// Appends the vectors to out, row after row. A width of 0 is set from the first vector; any other
// is required of all of them. When it throws, out may already hold part of the answer.
void parse_embed_response(std::string& body, std::size_t count, std::size_t& width,
                          std::vector<double>& out) {
  // One parser per thread keeps its buffers from answer to answer without a lock.
  thread_local ondemand::parser parser;
  const std::size_t length = body.size();
  // simdjson may read past the end of the text by up to this padding, so the memory must exist.
  // Reserving can move the text, which is why the view is made afterwards.
  body.reserve(length + SIMDJSON_PADDING);
  ondemand::document doc;
  check(parser.iterate(padded_string_view(body.data(), length, body.capacity())).get(doc),
        "not JSON");
  ondemand::array vectors = vectors_of(doc);
  const std::size_t start = out.size();
  std::size_t n = 0;
  for (auto element : vectors) {
    ondemand::array vector;
    check(element.get_array().get(vector), "a vector is not a list");
    if (n == count) bad("more vectors than texts (" + std::to_string(count) + ")");
    std::size_t values = 0;
    for (auto number : vector) {
      double x = 0;
      check(number.get_double().get(x), "a vector holds something other than numbers");
      if (!std::isfinite(x)) bad("a vector holds a number that is not finite");
      out.push_back(x);
      ++values;
    }
    if (values == 0) bad("an empty vector");
    if (width == 0) width = values;
    if (values != width) {
      bad("vectors of different widths (" + std::to_string(width) + " and " +
          std::to_string(values) + ")");
    }
    // The first vector reveals the width, so room for the rest is made in one step: 96 vectors of
    // 1024 numbers need 98,304 places.
    if (n == 0) out.reserve(start + count * width);
    ++n;
  }
  if (n != count) {
    bad(std::to_string(n) + " vectors for " + std::to_string(count) + " texts");
  }
}

std::string without_key(std::string message, const std::string& key) {
  if (key.empty()) return message;
  for (auto at = message.find(key); at != std::string::npos; at = message.find(key, at)) {
    message.replace(at, key.size(), "***");
  }
  return message;
}

std::string service_message(std::string_view body, const std::string& key) {
  // With exceptions off, text that is not JSON gives a discarded value, which is no object, so the
  // body itself becomes the message.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  const bool has_message =
      json.is_object() && json.contains("message") && json["message"].is_string();
  // Masked before the text is shortened, as a key cut in two would no longer be found.
  const std::string text =
      without_key(has_message ? json["message"].get<std::string>() : std::string(body), key);
  // One line of stderr, whatever the service sent (an HTML error page has many).
  std::string message;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f';
    if (space && (message.empty() || message.back() == ' ')) continue;
    message += space ? ' ' : c;
  }
  while (!message.empty() && message.back() == ' ') message.pop_back();
  constexpr std::size_t limit = 200;
  if (message.size() > limit) {
    // A byte of the form 10xxxxxx continues a code point. If a two-byte letter fills bytes 199 and
    // 200, the cut moves back to 199 and the letter is left out whole.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0u) == 0x80u) --cut;
    message = message.substr(0, cut) + "…";
  }
  return message;
}
