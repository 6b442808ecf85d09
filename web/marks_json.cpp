/*
 * Runs text_marks() once and writes its two span lists into a JSON entry.
 */
#include "web/marks_json.hpp"

#include "text/marks.hpp"

namespace {

nlohmann::json spans_json(const std::vector<TextSpan>& spans) {
  // Starting from array() makes an empty list come out as [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [start, end] : spans) out.push_back({start, end});
  return out;
}

}  // namespace

void add_marks(nlohmann::json& entry, std::string_view question, std::string_view text,
               bool quote) {
  const TextMarks marks = text_marks(question, text, quote);
  entry["marks"] = spans_json(marks.marks);
  entry["related"] = spans_json(marks.related);
}
