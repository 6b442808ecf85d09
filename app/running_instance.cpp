/*
 * Asks whatever answers at the page's address for its books, and judges from the reply whether it
 * is a mekorot. The transfer gathers the body through keep_body, under a size cap and short
 * timeouts. Status, JSON shape and folder are then looked at in turn; a failed transfer, another
 * status or another shape gives nullopt, while a missing folder gives an empty string.
 */
#include "app/running_instance.hpp"

#include <nlohmann/json.hpp>

#include "embedding/curl_exchange.hpp"

namespace {

// A description of the library is some kilobytes; anything far larger is not one.
constexpr std::size_t MAX_ANSWER_BYTES = 8 << 20;

std::size_t keep_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& body = *static_cast<std::string*>(user);
  // Returning less than it was handed makes curl fail with a write error, so an oversized answer
  // ends as nullopt.
  if (body.size() + size * n > MAX_ANSWER_BYTES) return 0;  // ends the transfer
  body.append(data, size * n);
  return size * n;
}

bool is_library_description(const nlohmann::json& answer) {
  return answer.is_object() && answer.contains("books") && answer["books"].is_array() &&
         answer.contains("matching") && answer["matching"].is_string();
}

// The folder a description names; empty when it names none.
std::string folder_of(const nlohmann::json& answer) {
  const auto folder = answer.find("folder");
  return folder != answer.end() && folder->is_string() ? folder->get<std::string>() : "";
}

}  // namespace

std::optional<std::string> folder_served_at(const std::string& url) {
  const CurlEasy easy = new_easy_handle();
  std::string body;
  const std::string books = url + "books";
  curl_easy_setopt(easy.get(), CURLOPT_URL, books.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, 1000L);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_perform(easy.get()) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::nullopt;
  // With exceptions off, a body that is not JSON becomes a discarded value, which is_object()
  // refuses.
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (!is_library_description(answer)) return std::nullopt;
  return folder_of(answer);
}
