#include "embedding/offline_embedder.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <thread>

#include "corpus/utf8.hpp"

namespace {

// SPELLING: a word or its prefix-stripped stem, spelt defectively, so full and defective spellings
// meet.
enum Kind : std::uint64_t { SPELLING = 0, TRIGRAM = 1 };
// A 3-gram says less than a whole word, and a word has many of them.
constexpr double KIND_WEIGHT[] = {1.0, 0.2, 0.0, 0.0};
constexpr double K1 = 1.2, B = 0.75;
constexpr std::size_t MAX_PREFIXES = 2, MIN_STEM = 3;

constexpr char32_t PREFIXES[] = {U'ו', U'ה', U'ב', U'כ', U'ל', U'מ', U'ש'};

bool is_prefix(char32_t c) {
  return std::find(std::begin(PREFIXES), std::end(PREFIXES), c) != std::end(PREFIXES);
}

bool is_word_char(char32_t c) {
  if (c >= U'א' && c <= U'ת') return true;
  if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) return true;
  // Other scripts' letters count; Hebrew points, punctuation and symbols do not.
  return c >= 0xC0 && !(c >= 0x0590 && c <= 0x05FF) && !(c >= 0x2000 && c <= 0x2BFF) &&
         c != 0x3000 && c != 0xFEFF;
}

// What a code point becomes: 0 drops it, a space separates words.
char32_t normalised(char32_t c) {
  switch (c) {
    case U'ך':
      return U'כ';
    case U'ם':
      return U'מ';
    case U'ן':
      return U'נ';
    case U'ף':
      return U'פ';
    case U'ץ':
      return U'צ';
    case 0x05BE:  // maqaf joins words: split them
      return U' ';
    case 0x05F3:  // geresh, gershayim and their ASCII stand-ins belong to the word
    case 0x05F4:
    case U'\'':
    case U'"':
      return 0;
    default:
      break;
  }
  if (c >= 0x0591 && c <= 0x05C7 && c != 0x05C0 && c != 0x05C3 && c != 0x05C6) return 0;  // marks
  if (c >= U'A' && c <= U'Z') return c - U'A' + U'a';
  return is_word_char(c) ? c : U' ';
}

std::uint64_t feature_hash(Kind kind, const char32_t* s, std::size_t n) {
  std::uint64_t h = 1469598103934665603ull ^ (kind * 0x9E3779B97F4A7C15ull);
  for (std::size_t i = 0; i < n; ++i) {
    h ^= s[i];
    h *= 1099511628211ull;
  }
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return (h & ~std::uint64_t{3}) | kind;
}

std::u32string without_inner_vav_yod(const std::u32string& w) {
  std::u32string out;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (i > 0 && i + 1 < w.size() && (w[i] == U'ו' || w[i] == U'י')) continue;
    out += w[i];
  }
  return out;
}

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
  const auto words = offline_words(text);
  for (const auto& w : words) word_features(w, features);
  std::sort(features.begin(), features.end());
  return words.size();
}

// Runs work(begin, end) over [0, n) split across the cores; small books stay on one thread. A
// failure on a helper thread is rethrown here, not left to end the process.
template <typename Work>
void in_parallel(std::size_t n, const Work& work) {
  const std::size_t threads = n < 1000 ? 1 : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::exception_ptr> failures(threads);
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 1; t < threads; ++t) {
      workers.emplace_back([&, t] {
        try {
          work(n * t / threads, n * (t + 1) / threads);
        } catch (...) {
          failures[t] = std::current_exception();
        }
      });
    }
    try {
      work(0, n / threads);
    } catch (...) {
      failures[0] = std::current_exception();
    }
  }
  for (const auto& f : failures) {
    if (f) std::rethrow_exception(f);
  }
}

// A passage's features, sorted, into its row with term-frequency weights shaped like BM25's:
// saturating (K1) and normalised by the passage's length (B). There is no inverse document
// frequency: over a book of a few dozen long chapters it gives the words found in one chapter
// most of the weight, and in the hashed dimensions those crowd out the words a question shares.
void add_document_features(const std::vector<std::uint64_t>& f, double length_ratio, double* row) {
  const double norm = K1 * (1 - B + B * length_ratio);
  for (std::size_t k = 0; k < f.size();) {
    std::size_t run = k;
    while (run < f.size() && f[run] == f[k]) ++run;
    const double tf = static_cast<double>(run - k);
    add_dimension(row, f[k], KIND_WEIGHT[f[k] & 3] * tf * (K1 + 1) / (tf + norm));
    k = run;
  }
}

// The question words, normalised as the question's words are.
const std::vector<std::u32string>& normalised_question_words() {
  static const std::vector<std::u32string> words = [] {
    std::vector<std::u32string> out;
    for (const char* w : OFFLINE_QUESTION_WORDS) {
      for (auto& n : offline_words(w)) out.push_back(std::move(n));
    }
    std::sort(out.begin(), out.end());
    return out;
  }();
  return words;
}

}  // namespace

bool is_question_word(const std::u32string& word) {
  const auto& words = normalised_question_words();
  return std::binary_search(words.begin(), words.end(), word);
}

std::vector<std::u32string> spelling_forms(const std::u32string& word) {
  // The word as written is not a form of its own: its defective form stands for it.
  std::vector<std::u32string> forms = {without_inner_vav_yod(word)};
  // One or two prefix letters off, while three letters stay.
  for (std::size_t p = 1;
       p <= MAX_PREFIXES && word.size() >= p + MIN_STEM && is_prefix(word[p - 1]); ++p) {
    forms.push_back(without_inner_vav_yod(word.substr(p)));
  }
  return forms;
}

std::vector<std::u32string> offline_words(std::string_view text) {
  std::vector<std::u32string> words;
  std::u32string word;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char32_t c = normalised(decode_utf8(p));
    if (c == 0) continue;
    if (c == U' ') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

void word_features(const std::u32string& word, std::vector<std::uint64_t>& out) {
  // Every extra feature of a long passage is noise for the others in the same dimensions: the
  // spelling forms, and the 3-grams, are all.
  for (const auto& form : spelling_forms(word)) {
    out.push_back(feature_hash(SPELLING, form.data(), form.size()));
  }
  const std::u32string padded = U"^" + word + U"$";
  for (std::size_t i = 0; i + 3 <= padded.size(); ++i) {
    out.push_back(feature_hash(TRIGRAM, padded.data() + i, 3));
  }
}

void offline_embed_documents(DocumentJob& job) {
  const std::size_t n = job.texts.size();
  if (n == 0) return;
  std::vector<std::size_t> lengths(n);
  in_parallel(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) lengths[i] = offline_words(job.texts[i]).size();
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
  for (const auto& w : offline_words(question)) {
    if (!is_question_word(w)) word_features(w, features);
  }
  std::vector<double> v(OFFLINE_WIDTH, 0.0);
  for (const auto f : features) add_dimension(v.data(), f, KIND_WEIGHT[f & 3]);
  normalise_length(v.data());
  return v;
}
