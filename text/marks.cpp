#include "text/marks.hpp"

#include <algorithm>

#include "text/question.hpp"
#include "text/word_sequence.hpp"
#include "text/words.hpp"

namespace {

// Three or more of the question's words in a row are a quote of the text: marked whole, the
// words that only link included.
constexpr std::size_t QUOTED_RUN = 3;

enum Mark : unsigned char { NONE, RELATED, MARKED };

struct TextWords {
  std::vector<std::u32string> words;
  std::vector<TextSpan> spans;
};

TextWords text_words(std::string_view text) {
  TextWords t;
  for_each_word(text, [&](const std::u32string& w, std::size_t b, std::size_t e) {
    t.words.push_back(w);
    t.spans.push_back({b, e});
  });
  return t;
}

// Marks the words of each run of the sequence at least `least` words long.
void mark_runs(const TextWords& t, const WordSequence& sequence, std::size_t least,
               std::vector<Mark>& marks) {
  if (sequence.words.empty()) return;
  RunCounter counter(sequence);
  for (std::size_t i = 0; i < t.words.size(); ++i) {
    counter.add(t.words[i]);
    for (const auto& run : counter.ending) {
      if (run.length < least) continue;
      for (std::size_t j = i + 1 - run.length; j <= i; ++j) marks[j] = MARKED;
    }
  }
}

void mark_matches(const TextWords& t, const Question& q, std::vector<Mark>& marks) {
  QuestionMatcher matcher(q);
  for (std::size_t i = 0; i < t.words.size(); ++i) {
    for (const auto& m : matcher.add(t.words[i], i)) {
      const Mark mark = q.sought[m.sought].related ? RELATED : MARKED;
      for (std::size_t j = m.first; j <= i; ++j) {
        if (marks[j] < mark) marks[j] = mark;
      }
    }
  }
}

}  // namespace

TextMarks text_marks(std::string_view question, std::string_view text, bool quote) {
  const TextWords t = text_words(text);
  std::vector<Mark> marks(t.words.size(), NONE);
  const WordSequence sequence = word_sequence(question);
  if (quote) {
    mark_runs(t, sequence, sequence.words.size(), marks);
  }
  // A quote whose run the lines shown break (the line filter keeps only lines that share a word
  // with it) is marked as a question is, word by word and its runs of three.
  if (!quote || std::find(marks.begin(), marks.end(), MARKED) == marks.end()) {
    mark_matches(t, read_question(question), marks);
    mark_runs(t, sequence, QUOTED_RUN, marks);
  }
  TextMarks out;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    if (marks[i] == MARKED) out.marks.push_back(t.spans[i]);
    if (marks[i] == RELATED) out.related.push_back(t.spans[i]);
  }
  return out;
}
