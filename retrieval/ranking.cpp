#include "retrieval/ranking.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "corpus/parallel_for.hpp"
#include "retrieval/cosine_kernel.hpp"
#include "retrieval/line_filter.hpp"

namespace {

// Below this many values a second thread costs more than it saves.
constexpr std::size_t PARALLEL_MIN_VALUES = 1u << 21;
// Rows scored per kernel call; their sums stay in the cache.
constexpr std::size_t BLOCK_ROWS = 256;
// Bytes of rows read from a file at a time: they stay in the core's own cache for the kernel.
constexpr std::size_t READ_BYTES = 256u << 10;
// Rows a thread takes at a time when a book is split (8 MB of a 1024-wide matrix).
constexpr std::size_t CHUNK_ROWS = 1024;

// Rows are read (from the cache file, when they are not in memory) a block at a time into the
// run's own buffer, where the kernel then finds them in the processor's cache.
void scan_range(const Matrix& m, std::size_t begin, std::size_t end, const double* q, double q_norm,
                TopK& top, std::vector<double>& buffer) {
  double dots[BLOCK_ROWS], sumsq[BLOCK_ROWS];
  const std::size_t block = std::clamp<std::size_t>(READ_BYTES / (m.width * 8 + 1), 1, BLOCK_ROWS);
  for (std::size_t first = begin; first < end; first += block) {
    const std::size_t n = std::min(block, end - first);
    row_dots_and_norms(read_rows(m, first, n, buffer), n, m.width, q, dots, sumsq);
    for (std::size_t i = 0; i < n; ++i) {
      top.offer({cosine_of(dots[i], sumsq[i], q_norm), first + i});
    }
  }
}

double norm(std::span<const double> v) { return vector_norm(v.data(), v.size()); }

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

double average_bytes(const PassageList& passages) {
  double total = 0;
  for (const auto p : passages) total += static_cast<double>(p.size());
  return std::max(1.0, total / static_cast<double>(passages.size()));
}

// The rows of top ranked again by the text score, higher first; rows that score the same keep
// their order by vector.
std::vector<std::size_t> rescored(const TopK& top, const PassageList& passages,
                                  const TextScore& score, std::size_t k) {
  const double average = average_bytes(passages);
  std::vector<std::string_view> texts;
  std::vector<double> length_ratios;
  for (std::size_t i = 0; i < top.size; ++i) {
    texts.push_back(passages[top.best[i].row]);
    length_ratios.push_back(static_cast<double>(texts.back().size()) / average);
  }
  const std::vector<double> scores = score(texts, length_ratios);
  std::vector<Scored> by_text;
  for (std::size_t i = 0; i < top.size; ++i) {
    if (scores[i] != -std::numeric_limits<double>::infinity()) by_text.push_back({scores[i], i});
  }
  std::stable_sort(by_text.begin(), by_text.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < by_text.size() && i < k; ++i) {
    rows.push_back(top.best[by_text[i].row].row);
  }
  return rows;
}

// The best k passages of the book's index for the question.
std::vector<SourceRecord> rank_book_by_index(const BookLibrary& library, std::string_view book,
                                             const OfflineAsk& ask, std::string_view question,
                                             std::size_t k, RowRange scope) {
  const PassageList* passages = find_book(library.all_chunks, book);
  const auto* index = find_book(library.all_indexes, book);
  if (!passages || !index || !*index || (*index)->passages() != passages->size()) return {};
  std::vector<SourceRecord> records;
  for (const std::size_t row : best_offline_passages(**index, *passages, ask, k, scope)) {
    records.push_back(source_record(library, book, row, question));
  }
  return records;
}

std::vector<SourceRecord> rank_book(const BookLibrary& library, std::string_view book,
                                    std::span<const double> q, const TextScore& score,
                                    std::string_view question, std::size_t k, RowRange scope) {
  const PassageList* passages = find_book(library.all_chunks, book);
  const BookVectors* vectors = find_book(library.all_embeddings, book);
  if (!passages || !vectors) return {};
  const std::shared_ptr<const CompactRows> compact = vectors->compact();
  const std::shared_ptr<const Matrix> matrix = compact ? compact->exact : vectors->current();
  if (matrix->rows == 0) return {};
  if (matrix->width != q.size()) {
    report_width_mismatch(book, library, matrix->width, q.size());
    return {};
  }
  std::vector<SourceRecord> records;
  for (const std::size_t row : best_rows(*matrix, *passages, q, score, k, compact.get(), scope)) {
    records.push_back(source_record(library, book, row, question));
  }
  return records;
}

// A question as each book's search takes it: its vector, or without one as the index is asked.
struct Asked {
  std::string_view question;
  std::vector<double> q;
  OfflineAsk offline;
  bool by_index = false;
  TextScore score;
  bool nothing = false;
};

Asked asked(const BookLibrary& library, const QueryEmbedder& embed, std::string_view question) {
  Asked a;
  a.question = question;
  a.by_index = !embed.vector;
  if (a.by_index) {
    a.offline = offline_ask(question);
    a.nothing = a.offline.question.asked.empty();
    std::vector<const TermIndex*> indexes;
    for (const auto& [book, index] : library.all_indexes) indexes.push_back(index.get());
    find_foreign_words(a.offline, indexes);
  } else {
    a.q = embed.vector(question);
    a.nothing = nothing_asked(a.q);
  }
  if (!a.nothing && embed.text_score) a.score = embed.text_score(question);
  return a;
}

std::vector<SourceRecord> rank_asked(const BookLibrary& library, std::string_view book,
                                     const Asked& a, std::size_t k, RowRange scope) {
  return a.by_index ? rank_book_by_index(library, book, a.offline, a.question, k, scope)
                    : rank_book(library, book, a.q, a.score, a.question, k, scope);
}

}  // namespace

TopK top_rows(const Matrix& matrix, RowRange range, std::span<const double> q, std::size_t k,
              std::size_t threads) {
  TopK top{std::min(k, MAX_K)};
  const double q_norm = norm(q);
  const RowRange rows = range.clamped(matrix.rows);
  if (threads == 0) {
    threads = rows.size() * matrix.width < PARALLEL_MIN_VALUES ? 1 : 1 + scan_helper_count();
  }
  // Each row's score and the merge do not depend on which run took it.
  std::vector<TopK> partial(threads, TopK{top.k});
  std::vector<std::vector<double>> buffers(threads);
  parallel_for(rows.size(), CHUNK_ROWS, threads,
               [&](std::size_t begin, std::size_t end, std::size_t run) {
                 scan_range(matrix, rows.begin + begin, rows.begin + end, q.data(), q_norm,
                            partial[run], buffers[run]);
               });
  // A row read from a file that changed meanwhile may be another file's: fail, never answer.
  check_unchanged(matrix);
  for (const auto& p : partial) top.merge(p);
  return top;
}

std::vector<std::size_t> best_rows(const Matrix& matrix, const PassageList& passages,
                                   std::span<const double> q, const TextScore& score, std::size_t k,
                                   const CompactRows* compact, RowRange scope) {
  // Rows past the last passage (a stale cache) have nothing to show.
  const RowRange rows = scope.clamped(std::min(matrix.rows, passages.size()));
  const std::size_t n = score ? std::max(k, RESCORED_ROWS) : k;
  const TopK top =
      compact ? compact_top_rows(*compact, rows, q, n).top : top_rows(matrix, rows, q, n);
  if (score) return rescored(top, passages, score, k);
  std::vector<std::size_t> best;
  for (std::size_t i = 0; i < top.size; ++i) best.push_back(top.best[i].row);
  return best;
}

SourceRecord source_record(const BookLibrary& library, std::string_view book, std::size_t row,
                           std::string_view question) {
  const PassageList& passages = *find_book(library.all_chunks, book);
  SourceRecord record{
      std::string(book), extract_relevant_sentences(passages[row], question), {}, {}};
  const PassageRefs* refs = find_book(library.all_refs, book);
  if (refs && row < refs->canonical.size()) {
    record.ref = refs->canonical[row];
    record.he_ref = refs->hebrew[row];
  }
  return record;
}

std::vector<SourceRecord> search_single_book(const BookLibrary& library, const QueryEmbedder& embed,
                                             std::string_view question, std::string_view book,
                                             RowRange scope) {
  const Asked a = asked(library, embed, question);
  if (a.nothing) return {};
  return rank_asked(library, book, a, SINGLE_BOOK_K, scope);
}

std::vector<SourceRecord> search_all_books(const BookLibrary& library, const QueryEmbedder& embed,
                                           std::string_view question) {
  const Asked a = asked(library, embed, question);
  if (a.nothing) return {};
  std::vector<SourceRecord> records;
  for (const auto& [book, passages] : library.all_chunks) {
    auto found = rank_asked(library, book, a, PER_BOOK_K, {});
    std::move(found.begin(), found.end(), std::back_inserter(records));
  }
  return records;
}
