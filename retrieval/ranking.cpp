#include "retrieval/ranking.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "retrieval/cosine_kernel.hpp"
#include "retrieval/line_filter.hpp"
#include "retrieval/scan_helpers.hpp"

namespace {

// Below this many values a second thread costs more than it saves.
constexpr std::size_t PARALLEL_MIN_VALUES = 1u << 21;
// Rows scored per kernel call; their sums stay in the cache.
constexpr std::size_t BLOCK_ROWS = 256;
// Rows a thread takes at a time when a book is split (8 MB of a 1024-wide matrix).
constexpr std::size_t CHUNK_ROWS = 1024;

void scan_range(const Matrix& m, std::size_t begin, std::size_t end, const double* q, double q_norm,
                TopK& top) {
  double dots[BLOCK_ROWS], sumsq[BLOCK_ROWS];
  for (std::size_t first = begin; first < end; first += BLOCK_ROWS) {
    const std::size_t n = std::min(BLOCK_ROWS, end - first);
    row_dots_and_norms(m.row(first), n, m.width, q, dots, sumsq);
    for (std::size_t i = 0; i < n; ++i) {
      top.offer({dots[i] / (std::sqrt(sumsq[i]) * q_norm), first + i});
    }
  }
}

double norm(std::span<const double> v) {
  double s = 0;
  for (const double x : v) s += x * x;
  return std::sqrt(s);
}

// A cache made with another model cannot be compared: said once per book, not at every question.
void report_width_mismatch(std::string_view book, const BookLibrary& library, std::size_t width,
                           std::size_t query_width) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> reported;
  const std::lock_guard lock(mutex);
  if (!reported.emplace(book).second) return;
  std::cerr << "mekorot: " << book << library.cache_suffix << " holds vectors of width " << width
            << " but questions get " << query_width << "; " << book
            << " is left out of answers until that file is deleted and rebuilt" << std::endl;
}

// A question with nothing to embed (only punctuation or marks, offline) is close to nothing.
bool nothing_asked(std::span<const double> q) { return norm(q) == 0; }

std::vector<SourceRecord> rank_book(const BookLibrary& library, std::string_view book,
                                    std::span<const double> q, std::string_view question,
                                    std::size_t k) {
  const PassageList* passages = find_book(library.all_chunks, book);
  const BookVectors* vectors = find_book(library.all_embeddings, book);
  if (!passages || !vectors) return {};
  const std::shared_ptr<const Matrix> matrix = vectors->current();
  if (matrix->rows == 0) return {};
  if (matrix->width != q.size()) {
    report_width_mismatch(book, library, matrix->width, q.size());
    return {};
  }
  // Rows past the last passage (a stale cache) have nothing to show.
  const TopK top = top_rows(*matrix, std::min(matrix->rows, passages->size()), q, k);
  const PassageRefs* refs = find_book(library.all_refs, book);
  std::vector<SourceRecord> records;
  for (std::size_t i = 0; i < top.size; ++i) {
    const std::size_t row = top.best[i].row;
    SourceRecord record{
        std::string(book), extract_relevant_sentences((*passages)[row], question), {}, {}};
    if (refs && row < refs->canonical.size()) {
      record.ref = refs->canonical[row];
      record.he_ref = refs->hebrew[row];
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

TopK top_rows(const Matrix& matrix, std::size_t rows, std::span<const double> q, std::size_t k,
              std::size_t threads) {
  TopK top{std::min(k, MAX_K)};
  const double q_norm = norm(q);
  if (threads == 0) {
    threads = rows * matrix.width < PARALLEL_MIN_VALUES ? 1 : 1 + scan_helper_count();
  }
  if (threads == 1) {
    scan_range(matrix, 0, rows, q.data(), q_norm, top);
    return top;
  }
  // Runs take chunks of rows from a shared counter, so a helper that comes late (busy with
  // another search) leaves its share to the others instead of holding up the search. Each row's
  // score and the merge do not depend on which run took it.
  std::vector<TopK> partial(threads, TopK{top.k});
  std::atomic<std::size_t> next{0}, slot{0};
  const std::function<void()> work = [&] {
    TopK& mine = partial[slot.fetch_add(1)];
    for (std::size_t first = next.fetch_add(CHUNK_ROWS); first < rows;
         first = next.fetch_add(CHUNK_ROWS)) {
      scan_range(matrix, first, std::min(rows, first + CHUNK_ROWS), q.data(), q_norm, mine);
    }
  };
  run_with_helpers(threads - 1, work);
  for (const auto& p : partial) top.merge(p);
  return top;
}

std::vector<SourceRecord> search_single_book(const BookLibrary& library, const QueryEmbedder& embed,
                                             std::string_view question, std::string_view book) {
  const std::vector<double> q = embed(question);
  if (nothing_asked(q)) return {};
  return rank_book(library, book, q, question, SINGLE_BOOK_K);
}

std::vector<SourceRecord> search_all_books(const BookLibrary& library, const QueryEmbedder& embed,
                                           std::string_view question) {
  const std::vector<double> q = embed(question);
  if (nothing_asked(q)) return {};
  std::vector<SourceRecord> records;
  for (const auto& [book, vectors] : library.all_embeddings) {
    auto found = rank_book(library, book, q, question, PER_BOOK_K);
    std::move(found.begin(), found.end(), std::back_inserter(records));
  }
  return records;
}
