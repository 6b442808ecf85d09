// A question and a passage (split at the first NUL byte): the passage's matching lines.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/utf8.hpp"
#include "corpus/whitespace.hpp"
#include "retrieval/line_filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  if (split == std::string_view::npos) return 0;
  const std::string_view question = input.substr(0, split);
  const std::string_view passage = input.substr(split + 1);
  // Both come to the filter as valid UTF-8: questions from parsed JSON, passages from checked
  // files.
  if (find_invalid_utf8(question) || find_invalid_utf8(passage)) return 0;
  const std::string kept = extract_relevant_sentences(passage, question);
  if (kept == passage) return 0;
  // Otherwise every kept line is a trimmed line of the passage.
  std::size_t start = 0;
  while (start <= kept.size()) {
    const auto end = std::min(kept.find('\n', start), kept.size());
    const std::string_view line(kept.data() + start, end - start);
    if (line.empty() || trim_white_space(line) != line ||
        passage.find(line) == std::string_view::npos) {
      std::abort();
    }
    start = end + 1;
  }
  return 0;
}
