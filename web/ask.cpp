#include "web/ask.hpp"

#include <nlohmann/json.hpp>

#include "text/utf8.hpp"
#include "corpus/whitespace.hpp"
#include "retrieval/quote_search.hpp"
#include "web/http_refusal.hpp"
#include "web/json_body.hpp"
#include "web/marks_json.hpp"

namespace {

// A member that must be a string when it is there and not null.
std::optional<std::string> optional_string(const nlohmann::json& body, const char* name) {
  const auto member = body.find(name);
  if (member == body.end() || member->is_null()) return std::nullopt;
  if (!member->is_string()) throw HttpRefusal(400, std::string(name) + " must be a string or null");
  return member->get<std::string>();
}

// The rows of the title the ask is kept within; all rows without one.
RowRange scope_of(const AskRequest& ask, const BookLibrary& library, bool one_book) {
  if (!ask.within || ask.within->empty()) return {};
  if (!one_book) throw HttpRefusal(400, "within needs one of the five books as book");
  const auto* titles = find_book(library.all_titles, *ask.book);
  const BookTitle* title = titles ? find_title(*titles, *ask.within) : nullptr;
  if (!title) {
    throw HttpRefusal(400, "within \"" + *ask.within + "\" is not a title of " + *ask.book);
  }
  return {title->begin, title->end};
}

// A source as the page shows it: its book, its text (the lines that matched), the spans to mark
// in that text, and its place when the book has places.
nlohmann::json source_json(const SourceRecord& s, const AskRequest& ask) {
  nlohmann::json source = {{"book", s.book}, {"text", s.text}};
  add_marks(source, ask.question, s.text, ask.quote);
  if (!s.ref.empty()) {
    source["ref"] = s.ref;
    source["he_ref"] = s.he_ref;
  }
  return source;
}

}  // namespace

AskRequest parse_ask_request(const HttpRequest& request) {
  const auto body = json_object_body(request);
  const auto question = body.find("question");
  if (question == body.end() || !question->is_string()) {
    throw HttpRefusal(400, "question must be a string");
  }
  AskRequest ask;
  ask.question = question->get<std::string>();
  if (trim_white_space(ask.question).empty()) {
    throw HttpRefusal(400, "question must not be empty or only white space");
  }
  // The service reads only the first 512 tokens of a text; a longer question costs time only.
  if (count_code_points(ask.question) > MAX_QUESTION_CHARACTERS) {
    throw HttpRefusal(400, "question must be at most " + std::to_string(MAX_QUESTION_CHARACTERS) +
                               " characters long");
  }
  ask.book = optional_string(body, "book");
  ask.within = optional_string(body, "within");
  const auto mode = body.find("mode");
  if (mode != body.end() && !mode->is_null()) {
    if (*mode != "quote") throw HttpRefusal(400, "mode must be \"quote\" or null");
    ask.quote = true;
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
  const RowRange scope = scope_of(ask, library, one_book);
  std::vector<SourceRecord> sources;
  std::optional<std::size_t> total;
  if (ask.quote) {
    QuoteAnswer found =
        search_quote(library, ask.question,
                     one_book ? std::optional<std::string_view>(*ask.book) : std::nullopt, scope);
    sources = std::move(found.sources);
    total = found.total;
  } else {
    sources = one_book ? search_single_book(library, embed, ask.question, *ask.book, scope)
                       : search_all_books(library, embed, ask.question);
  }
  nlohmann::json answer = {{"answer", ask_gpt(ask.question, sources)},
                           {"sources", nlohmann::json::array()}};
  for (const auto& s : sources) answer["sources"].push_back(source_json(s, ask));
  if (total) answer["total"] = *total;
  response.status = 200;
  response.content_type = "application/json; charset=utf-8";
  response.body = answer.dump();
}
