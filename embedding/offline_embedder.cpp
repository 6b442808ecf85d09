#include "embedding/offline_embedder.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <unordered_map>

#include "corpus/utf8.hpp"

namespace {

enum Kind : std::uint64_t { WORD = 0, DEFECTIVE = 1, TRIGRAM = 2 };
// A 3-gram says less than a whole word, and a word has many of them.
constexpr double KIND_WEIGHT[] = {1.0, 1.0, 0.3, 0.0};
constexpr double K1 = 1.2, B = 0.75;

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

void add_dimension(std::vector<double>& v, std::uint64_t feature, double weight) {
  const std::size_t dim = (feature >> 2) % FEATURE_DIMS;
  v[dim] += (feature >> 63) ? -weight : weight;
}

void normalise_length(double* v) {
  double s = 0;
  for (std::size_t i = 0; i < OFFLINE_WIDTH; ++i) s += v[i] * v[i];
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

// Cosine similarity divides by each passage's length, which sinks long passages (a chapter)
// below short ones that share a word or two. Scaling every row by the book's longest and filling
// the free last dimension up to unit length gives every row the same length, so the cosine
// ranks a book's passages by their plain weighted sum, as BM25 does; the query has nothing in
// that dimension.
void pad_to_equal_length(std::vector<double>& rows, std::size_t n) {
  double longest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0;
    for (std::size_t j = 0; j < FEATURE_DIMS; ++j)
      s += rows[i * OFFLINE_WIDTH + j] * rows[i * OFFLINE_WIDTH + j];
    longest = std::max(longest, s);
  }
  if (longest == 0) return;
  const double scale = 1 / std::sqrt(longest);
  for (std::size_t i = 0; i < n; ++i) {
    double* row = rows.data() + i * OFFLINE_WIDTH;
    double s = 0;
    for (std::size_t j = 0; j < FEATURE_DIMS; ++j) {
      row[j] *= scale;
      s += row[j] * row[j];
    }
    row[FEATURE_DIMS] = std::sqrt(std::max(0.0, 1 - s));
  }
}

}  // namespace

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
  out.push_back(feature_hash(WORD, word.data(), word.size()));
  const std::u32string defective = without_inner_vav_yod(word);
  out.push_back(feature_hash(DEFECTIVE, defective.data(), defective.size()));
  // One or two prefix letters off, while three letters stay.
  for (std::size_t p = 1; p <= 2 && word.size() >= p + 3 && is_prefix(word[p - 1]); ++p) {
    const std::u32string stem = word.substr(p);
    out.push_back(feature_hash(WORD, stem.data(), stem.size()));
    const std::u32string stem_defective = without_inner_vav_yod(stem);
    out.push_back(feature_hash(DEFECTIVE, stem_defective.data(), stem_defective.size()));
  }
  const std::u32string padded = U"^" + word + U"$";
  for (std::size_t i = 0; i + 3 <= padded.size(); ++i) {
    out.push_back(feature_hash(TRIGRAM, padded.data() + i, 3));
  }
}

void offline_embed_documents(DocumentJob& job) {
  const std::size_t n = job.texts.size();
  if (n == 0) return;
  // Pass 1: how many passages hold each feature, and the passage lengths.
  std::unordered_map<std::uint64_t, std::uint32_t> df;
  std::vector<std::size_t> lengths(n);
  std::vector<std::uint64_t> features;
  double total_length = 0;
  for (std::size_t i = 0; i < n; ++i) {
    lengths[i] = text_features(job.texts[i], features);
    total_length += static_cast<double>(lengths[i]);
    for (std::size_t k = 0; k < features.size(); ++k) {
      if (k == 0 || features[k] != features[k - 1]) ++df[features[k]];
    }
  }
  const double average_length = std::max(1.0, total_length / static_cast<double>(n));
  // Pass 2: the weighted vectors, rows split over the cores.
  std::vector<double> rows(n * OFFLINE_WIDTH, 0.0);
  auto embed_range = [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint64_t> f;
    std::vector<double> v(OFFLINE_WIDTH);
    for (std::size_t i = begin; i < end; ++i) {
      text_features(job.texts[i], f);
      std::fill(v.begin(), v.end(), 0.0);
      const double norm = K1 * (1 - B + B * static_cast<double>(lengths[i]) / average_length);
      for (std::size_t k = 0; k < f.size();) {
        std::size_t run = k;
        while (run < f.size() && f[run] == f[k]) ++run;
        const double tf = static_cast<double>(run - k);
        const double d = df.at(f[k]);
        const double idf = std::log(1 + (static_cast<double>(n) - d + 0.5) / (d + 0.5));
        add_dimension(v, f[k], KIND_WEIGHT[f[k] & 3] * idf * tf * (K1 + 1) / (tf + norm));
        k = run;
      }
      std::copy(v.begin(), v.end(), rows.begin() + static_cast<std::ptrdiff_t>(i * OFFLINE_WIDTH));
    }
  };
  {
    const std::size_t threads = n < 1000 ? 1 : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::jthread> workers;
    for (std::size_t t = 1; t < threads; ++t) {
      workers.emplace_back(embed_range, n * t / threads, n * (t + 1) / threads);
    }
    embed_range(0, n / threads);
  }
  pad_to_equal_length(rows, n);
  job.batch_done.resize(batch_count(n));
  job.width = OFFLINE_WIDTH;
  for (std::size_t b = 0; b < job.batch_done.size(); ++b) {
    if (job.batch_done[b]) continue;
    const std::size_t first = b * MAX_TEXTS_PER_REQUEST;
    const std::size_t count = std::min(MAX_TEXTS_PER_REQUEST, n - first);
    job.sink(first, {rows.data() + first * OFFLINE_WIDTH, count * OFFLINE_WIDTH}, OFFLINE_WIDTH);
  }
}

std::vector<double> offline_embed_query(std::string_view question) {
  std::vector<std::uint64_t> features;
  text_features(question, features);
  std::vector<double> v(OFFLINE_WIDTH, 0.0);
  for (const auto f : features) add_dimension(v, f, KIND_WEIGHT[f & 3]);
  normalise_length(v.data());
  return v;
}
