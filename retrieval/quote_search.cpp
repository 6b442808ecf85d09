#include "retrieval/quote_search.hpp"

#include "corpus/books.hpp"
#include "embedding/word_sequence.hpp"

namespace {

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
  if (const auto* lazy = find_book(library.all_quote_texts, book)) {
    find_quote((*lazy)->get(*passages), quote, scope, found);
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
