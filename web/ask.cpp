#include "web/ask.hpp"

#include <cctype>
#include <nlohmann/json.hpp>

#include "corpus/utf8.hpp"
#include "corpus/whitespace.hpp"
#include "web/http_refusal.hpp"

namespace {

// The media type of a Content-Type value, lower-cased, without parameters or spaces.
std::string media_type(const std::string& content_type) {
  std::string type = content_type.substr(0, content_type.find(';'));
  std::string out;
  for (const char c : type) {
    if (c != ' ' && c != '\t')
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

AskRequest parse_ask_request(const HttpRequest& request) {
  if (media_type(header_value(request.headers, "Content-Type")) != "application/json") {
    throw HttpRefusal(415, "the body must be JSON (Content-Type: application/json)");
  }
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded()) throw HttpRefusal(400, "the body is not valid JSON");
  if (!body.is_object()) throw HttpRefusal(400, "the body must be a JSON object");
  const auto question = body.find("question");
  if (question == body.end() || !question->is_string()) {
    throw HttpRefusal(400, "question must be a string");
  }
  AskRequest ask{question->get<std::string>(), std::nullopt};
  if (trim_white_space(ask.question).empty()) {
    throw HttpRefusal(400, "question must not be empty or only white space");
  }
  // The service reads only the first 512 tokens of a text; a longer question costs time only.
  if (count_code_points(ask.question) > MAX_QUESTION_CHARACTERS) {
    throw HttpRefusal(400, "question must be at most " + std::to_string(MAX_QUESTION_CHARACTERS) +
                               " characters long");
  }
  const auto book = body.find("book");
  if (book != body.end() && !book->is_null()) {
    if (!book->is_string()) throw HttpRefusal(400, "book must be a string or null");
    ask.book = book->get<std::string>();
  }
  return ask;
}

std::string ask_gpt(const std::string& /*question*/, const std::vector<SourceRecord>& /*sources*/) {
  return NOTICE;
}

void api_ask(const HttpRequest& request, HttpResponse& response, const BookLibrary& library,
             const QueryEmbedder& embed) {
  const AskRequest ask = parse_ask_request(request);
  const bool one_book = ask.book && !ask.book->empty() && find_book(library.all_chunks, *ask.book);
  const std::vector<SourceRecord> sources =
      one_book ? search_single_book(library, embed, ask.question, *ask.book)
               : search_all_books(library, embed, ask.question);
  nlohmann::json answer = {{"answer", ask_gpt(ask.question, sources)},
                           {"sources", nlohmann::json::array()}};
  for (const auto& s : sources) {
    nlohmann::json source = {{"book", s.book}, {"text", s.text}};
    if (!s.ref.empty()) {
      source["ref"] = s.ref;
      source["he_ref"] = s.he_ref;
    }
    answer["sources"].push_back(std::move(source));
  }
  response.status = 200;
  response.content_type = "application/json; charset=utf-8";
  response.body = answer.dump();
}
