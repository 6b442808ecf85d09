#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corpus/book_titles.hpp"
#include "corpus/commentary_links.hpp"
#include "corpus/matrix.hpp"
#include "corpus/passage_links.hpp"
#include "corpus/passage_refs.hpp"
#include "corpus/passages.hpp"
#include "retrieval/quote_text.hpp"
#include "retrieval/term_index.hpp"

// A map from book key that keeps insertion order (the table order). Five entries: a linear
// look-up is the fastest there is.
template <class T>
using BookMap = std::vector<std::pair<std::string, T>>;

template <class T>
const T* find_book(const BookMap<T>& map, std::string_view key) {
  for (const auto& [k, v] : map) {
    if (k == key) return &v;
  }
  return nullptr;
}

struct CompactRows;

// A book's vectors. Searches take the matrix, or once the warm-up pass has made it the compact
// copy of its rows (which holds the matrix), and keep it alive while they read. The pass
// withdraws the vectors when their file changed on disk before the copy was made.
struct BookVectors {
  struct Slot {
    mutable std::mutex mutex;
    std::shared_ptr<const Matrix> matrix;
    std::shared_ptr<const CompactRows> compact;  // of matrix; none until made
    std::string withdrawn;  // why the vectors can no longer be trusted; empty while they can
  };
  std::shared_ptr<Slot> slot;

  explicit BookVectors(Matrix m) : slot(std::make_shared<Slot>()) {
    slot->matrix = std::make_shared<const Matrix>(std::move(m));
  }

  // The matrix to search; throws std::runtime_error with the reason once withdrawn.
  std::shared_ptr<const Matrix> current() const {
    const std::lock_guard lock(slot->mutex);
    if (!slot->withdrawn.empty()) throw std::runtime_error(slot->withdrawn);
    return slot->matrix;
  }
  // The compact copy of the current matrix, or none; throws as current() does.
  std::shared_ptr<const CompactRows> compact() const {
    const std::lock_guard lock(slot->mutex);
    if (!slot->withdrawn.empty()) throw std::runtime_error(slot->withdrawn);
    return slot->compact;
  }
  // Takes the compact copy of the matrix.
  void set_compact(std::shared_ptr<const CompactRows> compact) const {
    const std::lock_guard lock(slot->mutex);
    slot->compact = std::move(compact);
  }
  void withdraw(std::string reason) const {
    const std::lock_guard lock(slot->mutex);
    slot->withdrawn = std::move(reason);
  }
};

struct BookLibrary {
  BookMap<PassageList> all_chunks;
  BookMap<BookVectors> all_embeddings;  // none in the offline mode, which searches all_indexes
  // Each book's term index: the offline mode's search, and every quote search.
  BookMap<std::shared_ptr<const TermIndex>> all_indexes;
  BookMap<PassageRefs> all_refs;               // empty for a book without its places file
  BookMap<std::vector<BookTitle>> all_titles;  // none for a book without places
  // Rashi's and Tosafot's comments beside the Gemara passages they explain.
  CommentaryLinks rashi_links, tosafot_links;
  // The links mekorot-import kept in links.tsv (the Gemara and the codes that rule from it).
  PassageLinks passage_links;
  // Each book's passages as a quote search reads them, made at the first quote of the book.
  BookMap<std::shared_ptr<LazyQuoteText>> all_quote_texts;
  std::string cache_suffix;  // of the cache files the vectors came from, for messages
};

// The links of a commentary book ("rashi", "tosafot") to the Gemara; none for another book.
inline const CommentaryLinks* commentary_links(const BookLibrary& library, std::string_view book) {
  if (book == "rashi") return &library.rashi_links;
  if (book == "tosafot") return &library.tosafot_links;
  return nullptr;
}
