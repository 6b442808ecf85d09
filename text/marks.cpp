#include "text/marks.hpp"

#include <string>

// A first reading, to be replaced: every word of the text equal to a word of the question.
namespace {

template <typename F>
void words(std::string_view s, F&& f) {
  std::size_t cp = 0, begin = 0;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) f(word, begin, cp);
    word.clear();
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const bool letter = n > 1 || std::isalnum(c);
    if (letter) {
      if (word.empty()) begin = cp;
      word.append(s.substr(i, n));
    } else {
      flush();
    }
    i += n;
    ++cp;
  }
  flush();
}

}  // namespace

TextMarks text_marks(std::string_view question, std::string_view text, bool) {
  std::vector<std::string> asked;
  words(question, [&](const std::string& w, std::size_t, std::size_t) { asked.push_back(w); });
  TextMarks out;
  words(text, [&](const std::string& w, std::size_t b, std::size_t e) {
    for (const auto& a : asked) {
      if (a == w) {
        out.marks.push_back({b, e});
        break;
      }
    }
  });
  return out;
}
