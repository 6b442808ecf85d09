#pragma once

#include <optional>
#include <string>
#include <vector>

#include "retrieval/book_library.hpp"
#include "retrieval/ranking.hpp"
#include "web/http_message.hpp"

inline constexpr const char* NOTICE = "המערכת מציגה רק את המקורות שנמצאו — ללא שימוש ב-GPT.";

inline constexpr std::size_t MAX_QUESTION_CHARACTERS = 4000;

struct AskRequest {
  std::string question;
  std::optional<std::string> book;    // absent or null: none
  std::optional<std::string> within;  // a title of the book; absent, null or empty: none
  bool quote = false;                 // "mode": "quote": the question's words in that order
};

// Checks the request as a client's input: the body must be declared and parse as JSON, be an
// object with a string `question` that holds more than white space and at most
// MAX_QUESTION_CHARACTERS code points, `book` and `within` must be strings or null, and `mode`
// absent, null or "quote". Throws HttpRefusal (415 or 400).
AskRequest parse_ask_request(const HttpRequest& request);

// The answer composer: the fixed notice, whatever the question and sources.
std::string ask_gpt(const std::string& question, const std::vector<SourceRecord>& sources);

// POST /ask. A `within` needs one of the five books as `book` and must be one of its titles
// (HttpRefusal 400 otherwise). A quote search answers up to 50 sources in book order and `total`.
// Each source carries the spans of its text to mark for the question (add_marks).
void api_ask(const HttpRequest& request, HttpResponse& response, const BookLibrary& library,
             const QueryEmbedder& embed);
