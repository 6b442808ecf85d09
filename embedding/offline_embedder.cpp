#include "embedding/offline_embedder.hpp"

#include "corpus/parallel_for.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// The last dimension is kept free of features: documents use it to pad their length (below).
constexpr std::size_t FEATURE_DIMS = OFFLINE_WIDTH - 1;

void add_dimension(double* v, std::uint64_t feature, double weight) {
  const std::size_t dim = (feature >> 2) % FEATURE_DIMS;
  v[dim] += (feature >> 63) ? -weight : weight;
}

double squared_length(const double* v, std::size_t n) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += v[i] * v[i];
  return s;
}

void normalise_length(double* v) {
  const double s = squared_length(v, OFFLINE_WIDTH);
  if (s == 0) return;
  const double inv = 1 / std::sqrt(s);
  for (std::size_t i = 0; i < OFFLINE_WIDTH; ++i) v[i] *= inv;
}

// The sorted features of a text and how many words it has.
std::size_t text_features(std::string_view text, std::vector<std::uint64_t>& features) {
  features.clear();
  std::size_t words = 0;
  for_each_offline_word(text, [&](const std::u32string& w) {
    word_features(w, features);
    ++words;
  });
  std::sort(features.begin(), features.end());
  return words;
}

// Runs work(begin, end) over [0, n) in chunks across the cores; small books stay on one thread.
template <typename Work>
void in_parallel(std::size_t n, const Work& work) {
  parallel_for(n, 256, n < 1000 ? 1 : 0,
               [&work](std::size_t begin, std::size_t end, std::size_t) { work(begin, end); });
}

// A passage's features, sorted, into its row with term-frequency weights shaped like BM25's:
// saturating (K1) and normalised by the passage's length (B). There is no inverse document
// frequency: over a book of a few dozen long chapters it gives the words found in one chapter
// most of the weight, and in the hashed dimensions those crowd out the words a question shares.
void add_document_features(const std::vector<std::uint64_t>& f, double length_ratio, double* row) {
  for (std::size_t k = 0; k < f.size();) {
    std::size_t run = k;
    while (run < f.size() && f[run] == f[k]) ++run;
    const double tf = static_cast<double>(run - k);
    add_dimension(row, f[k], passage_feature_weight(f[k], tf, length_ratio));
    k = run;
  }
}

}  // namespace

void offline_embed_documents(DocumentJob& job) {
  const std::size_t n = job.texts.size();
  if (n == 0) return;
  std::vector<std::size_t> lengths(n);
  in_parallel(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      for_each_offline_word(job.texts[i], [&](const std::u32string&) { ++lengths[i]; });
    }
  });
  double total_length = 0;
  for (const auto l : lengths) total_length += static_cast<double>(l);
  const double average_length = std::max(1.0, total_length / static_cast<double>(n));
  // Each thread fills (and so first touches) its own rows: no serial zeroing of the whole matrix.
  const auto rows = std::make_unique_for_overwrite<double[]>(n * OFFLINE_WIDTH);
  std::vector<double> squared_lengths(n);
  in_parallel(n, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint64_t> features;
    for (std::size_t i = begin; i < end; ++i) {
      double* row = rows.get() + i * OFFLINE_WIDTH;
      std::fill(row, row + OFFLINE_WIDTH, 0.0);
      text_features(job.texts[i], features);
      add_document_features(features, static_cast<double>(lengths[i]) / average_length, row);
      squared_lengths[i] = squared_length(row, FEATURE_DIMS);
    }
  });
  // Cosine similarity divides by each passage's length, which sinks long passages (a chapter)
  // below short ones that share a word or two. Scaling every row by the book's longest and
  // filling the free last dimension up to unit length gives every row the same length, so the
  // cosine ranks a book's passages by their plain weighted sum, as BM25 does; the query has
  // nothing in that dimension.
  const double longest = *std::max_element(squared_lengths.begin(), squared_lengths.end());
  if (longest > 0) {
    const double scale = 1 / std::sqrt(longest);
    in_parallel(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        double* row = rows.get() + i * OFFLINE_WIDTH;
        for (std::size_t j = 0; j < FEATURE_DIMS; ++j) row[j] *= scale;
        row[FEATURE_DIMS] = std::sqrt(std::max(0.0, 1 - squared_lengths[i] / longest));
      }
    });
  }
  job.batch_done.resize(batch_count(n));
  job.width = OFFLINE_WIDTH;
  for (std::size_t b = 0; b < job.batch_done.size(); ++b) {
    if (job.batch_done[b]) continue;
    const std::size_t first = b * MAX_TEXTS_PER_REQUEST;
    const std::size_t count = std::min(MAX_TEXTS_PER_REQUEST, n - first);
    job.sink(first, {rows.get() + first * OFFLINE_WIDTH, count * OFFLINE_WIDTH}, OFFLINE_WIDTH);
  }
}

std::vector<double> offline_embed_query(std::string_view question) {
  std::vector<std::uint64_t> features;
  for_each_offline_word(question, [&](const std::u32string& w) {
    if (!is_question_word(w)) word_features(w, features);
  });
  std::vector<double> v(OFFLINE_WIDTH, 0.0);
  for (const auto f : features) add_dimension(v.data(), f, feature_weight(f));
  normalise_length(v.data());
  return v;
}
