#include "retrieval/quote_search.hpp"

#include <algorithm>

#include "corpus/books.hpp"
#include "text/word_forms.hpp"
#include "text/word_sequence.hpp"
#include "text/word_terms.hpp"

namespace {

// A term that every passage holding the quote has: each of its words of three letters or more
// as a word, which a passage's word has whether it is that word or that word behind one or two
// prefix letters. Shorter words are not indexed behind a prefix, and are checked on the text.
std::vector<std::uint64_t> quote_forms(const WordSequence& quote) {
  std::vector<std::uint64_t> forms;
  for (const auto& w : quote.words) {
    if (w.size() >= MIN_INDEXED_STEM) forms.push_back(term_of(WORD_TERM, w));
  }
  // A word said again is one more look-up of the same postings.
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

void search_book(const BookLibrary& library, std::string_view book, const WordSequence& quote,
                 std::string_view text, RowRange scope, QuoteAnswer& answer) {
  const PassageList* passages = find_book(library.all_chunks, book);
  if (!passages) return;
  auto found = [&](std::size_t row) {
    if (answer.sources.size() < MAX_QUOTE_SOURCES) {
      answer.sources.push_back(source_record(library, book, row, text));
    }
    ++answer.total;
  };
  const auto* index = find_book(library.all_indexes, book);
  const std::vector<std::uint64_t> forms = quote_forms(quote);
  if (index && *index && (*index)->passages() == passages->size() && !forms.empty()) {
    // A passage of fewer words than the quote is not read: a quote of a word said a thousand
    // times has every passage with that word as a candidate, and almost none as long.
    const std::vector<std::uint32_t>& words = (*index)->words;
    for (const std::size_t row : passages_with_all(**index, forms, scope)) {
      if (words[row] >= quote.words.size() && holds_sequence((*passages)[row], quote)) found(row);
    }
    return;
  }
  if (const auto* lazy = find_book(library.all_quote_texts, book)) {
    find_quote((*lazy)->get(*passages), *passages, quote, scope, found);
    return;
  }
  // A library made without them (a test's, a benchmark's) reads every passage's words.
  const RowRange rows = scope.clamped(passages->size());
  for (std::size_t row = rows.begin; row < rows.end; ++row) {
    if (holds_sequence((*passages)[row], quote)) found(row);
  }
}

}  // namespace

QuoteAnswer search_quote(const BookLibrary& library, std::string_view quote,
                         std::optional<std::string_view> book, RowRange scope) {
  QuoteAnswer answer;
  const WordSequence words = word_sequence(quote);
  if (words.words.empty()) return answer;
  if (book) {
    search_book(library, *book, words, quote, scope, answer);
    return answer;
  }
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    search_book(library, key, words, quote, {}, answer);
  }
  return answer;
}
