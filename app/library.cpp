#include "app/library.hpp"

#include <malloc.h>

#include "app/book_index.hpp"
#include "corpus/books.hpp"
#include "corpus/passage_links.hpp"
#include "corpus/passages.hpp"

namespace {

// Each book's passages in BOOK_FILES order, as the links file is checked against them.
std::vector<std::span<const std::string_view>> book_passages(const BookLibrary& library) {
  std::vector<std::span<const std::string_view>> books;
  for (const auto& book : BOOK_FILES) {
    const PassageList* passages = find_book(library.all_chunks, book.key);
    books.emplace_back(passages ? std::span<const std::string_view>(passages->items)
                                : std::span<const std::string_view>());
  }
  return books;
}

}  // namespace

BookLibrary build_library(const DocumentEmbedder* embedder) {
  BookLibrary library;
  if (embedder) library.cache_suffix = embedder->cache_suffix;
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    const std::string book(key);
    PassageList passages = load_corpus(std::string(file));
    // Read with the text, before the embedding that may take minutes.
    PassageRefs refs = load_passage_refs(book + ".refs", passages.items);
    remove_offline_vector_files(book);
    if (embedder) {
      library.all_embeddings.emplace_back(
          book, BookVectors(load_or_create_embeddings(book, passages, *embedder)));
    }
    library.all_indexes.emplace_back(
        book, std::make_shared<const TermIndex>(load_or_create_index(book, passages, !embedder)));
    // A first build's postings, hundreds of megabytes spread over the heaps of the scan helpers,
    // are freed by now, but glibc keeps freed memory for its next use; left there, a first run
    // would hold twice the memory of a start that reads the stored indexes.
    malloc_trim(0);
    library.all_titles.emplace_back(book, book_titles(refs, book));
    library.all_refs.emplace_back(book, std::move(refs));
    library.all_chunks.emplace_back(book, std::move(passages));
    library.all_quote_texts.emplace_back(book, std::make_shared<LazyQuoteText>());
  }
  const PassageRefs& gemara = *find_book(library.all_refs, "gemara");
  library.rashi_links = link_commentary(gemara, *find_book(library.all_refs, "rashi"));
  library.tosafot_links = link_commentary(gemara, *find_book(library.all_refs, "tosafot"));
  library.passage_links = load_passage_links("links.tsv", book_passages(library));
  return library;
}
