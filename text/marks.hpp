#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

// A span of a text, in Unicode code points: [first, second).
using TextSpan = std::pair<std::size_t, std::size_t>;

// What the page marks in a text shown for a question: `marks`, one span per word of the text that
// matched a word of the question (or an abbreviation of its words, or their expansion); `related`,
// the words that joined the question from the table of everyday words, shown lighter. Spans are in
// order and never overlap. Words that only ask or link ("מה", "של", "על") are not marked, unless
// they stand inside the run of a quote's words.
struct TextMarks {
  std::vector<TextSpan> marks, related;
};

// The marks of text for question; with quote, those of the runs of the quote's words where they
// stand (where no whole run stands in text, its words as a question's).
TextMarks text_marks(std::string_view question, std::string_view text, bool quote = false);
