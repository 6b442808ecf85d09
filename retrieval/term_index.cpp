#include "retrieval/term_index.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "corpus/content_hash.hpp"
#include "corpus/parallel_for.hpp"
#include "corpus/passage_digests.hpp"
#include "text/word_terms.hpp"
#include "text/words.hpp"

namespace {

struct Posting {
  std::uint64_t term;
  std::uint32_t passage, count;
  bool operator<(const Posting& o) const {
    return term != o.term ? term < o.term : passage < o.passage;
  }
};

// Passages a scan run takes at a time while the index is made.
constexpr std::size_t CHUNK_PASSAGES = 256;
// Postings are sorted in buckets of terms by their top bits: small sorts, on every core, and no
// second copy of them all.
constexpr int BUCKET_BITS = 10;
constexpr std::size_t BUCKETS = std::size_t{1} << BUCKET_BITS;
// The file is checked in blocks of this size, on every core.
constexpr std::size_t CHECK_BLOCK = 1u << 20;
// Below this many bytes of postings a question is scored on one thread.
constexpr std::size_t SPLIT_BYTES = 64u << 10;

// Version 2: terms of the words as read now (geresh and gershayim kept, false friends apart).
constexpr char MAGIC[8] = {'M', 'K', 'T', 'E', 'R', 'M', 'S', '2'};
constexpr std::size_t HEADER_BYTES = 8 + 4 * 8;
static_assert(HEADER_BYTES == TERM_INDEX_HEADER_BYTES);
// Counts above this are no index's, and the sizes made of them cannot overflow.
constexpr std::uint64_t MAX_COUNT = std::uint64_t{1} << 56;
// Terms of a word of n letters: at most 3 stems (the word and two cuts), each with at most n - 2
// spelling variants, and n + 2 3-grams; under 5 per byte of its UTF-8.
constexpr std::uint64_t MAX_TERMS_PER_BYTE = 5;
// Bytes of a posting beside its count's: the varint of a gap below 2^32 and a bit.
constexpr std::uint64_t MAX_GAP_BYTES = 5;

std::size_t bucket_of(std::uint64_t term) { return term >> (64 - BUCKET_BITS); }

// Postings by the bucket of their term.
using Buckets = std::vector<std::vector<Posting>>;

// The features of a passage with their counts, appended to the buckets of out; returns its
// number of words.
std::uint32_t add_passage(std::string_view text, std::uint32_t passage,
                          std::vector<std::uint64_t>& features, Buckets& out) {
  features.clear();
  std::uint32_t words = 0;
  for_each_word(text, [&](const std::u32string& w, std::size_t, std::size_t) {
    text_word_terms(w, features);
    ++words;
  });
  std::sort(features.begin(), features.end());
  for (std::size_t k = 0; k < features.size();) {
    std::size_t run = k;
    while (run < features.size() && features[run] == features[k]) ++run;
    out[bucket_of(features[k])].push_back(
        {features[k], passage, static_cast<std::uint32_t>(run - k)});
    k = run;
  }
  return words;
}

void append_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

double average_of(const std::vector<std::uint32_t>& words) {
  double total = 0;
  for (const auto w : words) total += w;
  return words.empty() ? 1.0 : std::max(1.0, total / static_cast<double>(words.size()));
}

// What each passage's length makes of a count, from its words against the book's average.
void set_lengths(TermIndex& index) {
  const double average = average_of(index.words);
  index.norms.resize(index.words.size());
  index.once.resize(index.words.size());
  for (std::size_t p = 0; p < index.words.size(); ++p) {
    index.norms[p] = length_norm(index.words[p] / average);
    index.once[p] = saturated_count(1, index.norms[p]);
  }
}

struct Encoded {
  std::vector<std::uint64_t> terms, starts;
  std::string postings;
};

Encoded encode(const Posting* p, std::size_t n) {
  Encoded e;
  for (std::size_t i = 0; i < n; ++i) {
    const bool first = i == 0 || p[i].term != p[i - 1].term;
    if (first) {
      e.terms.push_back(p[i].term);
      e.starts.push_back(e.postings.size());
    }
    const std::uint64_t gap = first ? p[i].passage : p[i].passage - p[i - 1].passage - 1;
    append_varint(e.postings, gap << 1 | (p[i].count > 1));
    if (p[i].count > 1) append_varint(e.postings, p[i].count);
  }
  return e;
}

// The parts' terms and postings one after another, as the index's.
void join(std::vector<Encoded>& parts, TermIndex& index) {
  std::size_t terms = 0, bytes = 0;
  for (const auto& part : parts) {
    terms += part.terms.size();
    bytes += part.postings.size();
  }
  index.terms.reserve(terms);
  index.starts.reserve(terms + 1);
  index.postings.reserve(bytes);
  for (auto& part : parts) {
    index.terms.insert(index.terms.end(), part.terms.begin(), part.terms.end());
    for (const auto s : part.starts) index.starts.push_back(index.postings.size() + s);
    index.postings += part.postings;
    part = {};
  }
  index.starts.push_back(index.postings.size());
}

// What an earlier index gives the new one: the new places of each of its passages (none for a
// passage that is gone).
struct Earlier {
  const TermIndex& index;
  std::vector<std::vector<std::uint32_t>> now_at;
};

// One bucket's postings in order: those the earlier index has for the passages kept (at their new
// places), merged term by term with those read from the texts (sorted).
std::vector<Posting> merged_bucket(const Earlier& earlier, std::size_t bucket, const Posting* fresh,
                                   const Posting* fresh_end) {
  std::vector<Posting> out;
  const auto& terms = earlier.index.terms;
  const auto first = [&](std::size_t b) {
    return b == BUCKETS ? terms.size()
                        : std::lower_bound(terms.begin(), terms.end(),
                                           std::uint64_t{b} << (64 - BUCKET_BITS)) -
                              terms.begin();
  };
  std::size_t t = first(bucket);
  const std::size_t t_end = first(bucket + 1);
  while (t < t_end || fresh < fresh_end) {
    const std::uint64_t term =
        std::min(t < t_end ? terms[t] : UINT64_MAX, fresh < fresh_end ? fresh->term : UINT64_MAX);
    const std::size_t begin = out.size();
    if (t < t_end && terms[t] == term) {
      for_each_posting(earlier.index, t++, RowRange{}, [&](std::size_t j, std::uint32_t count) {
        for (const auto i : earlier.now_at[j]) out.push_back({term, i, count});
      });
      // Passages moved past one another: their order is made again.
      if (!std::is_sorted(out.begin() + begin, out.end()))
        std::sort(out.begin() + begin, out.end());
    }
    const std::size_t kept = out.size();
    for (; fresh < fresh_end && fresh->term == term; ++fresh) out.push_back(*fresh);
    std::inplace_merge(out.begin() + begin, out.begin() + kept, out.end());
  }
  return out;
}

// The index's terms and postings: those of the earlier index's passages that are kept, and those
// read from the texts of the others (each run's, by bucket), each bucket of terms on its own.
void encode_all(const Earlier& earlier, std::vector<Buckets>& fresh_runs, TermIndex& index) {
  std::vector<Encoded> parts(BUCKETS);
  parallel_for(BUCKETS, 16, 0, [&](std::size_t begin, std::size_t end, std::size_t) {
    std::vector<Posting> fresh;
    for (std::size_t b = begin; b < end; ++b) {
      fresh.clear();
      for (auto& run : fresh_runs) {
        fresh.insert(fresh.end(), run[b].begin(), run[b].end());
        run[b] = {};
      }
      std::sort(fresh.begin(), fresh.end());
      const std::vector<Posting> bucket =
          merged_bucket(earlier, b, fresh.data(), fresh.data() + fresh.size());
      parts[b] = encode(bucket.data(), bucket.size());
    }
  });
  join(parts, index);
}

// The postings of the passages flagged, read from their texts on the scan helpers, by bucket for
// each run; their word counts go into index.words.
std::vector<Buckets> read_postings(std::span<const std::string_view> passages,
                                   const std::vector<bool>& to_read, TermIndex& index) {
  std::vector<Buckets> found(1 + scan_helper_count(), Buckets(BUCKETS));
  parallel_for(passages.size(), CHUNK_PASSAGES, passages.size() < 1000 ? 1 : 0,
               [&](std::size_t begin, std::size_t end, std::size_t run) {
                 std::vector<std::uint64_t> features;
                 for (std::size_t i = begin; i < end; ++i) {
                   if (!to_read[i]) continue;
                   index.words[i] = add_passage(passages[i], static_cast<std::uint32_t>(i),
                                                features, found[run]);
                 }
               });
  return found;
}

template <typename T>
void put(std::string& out, const T* data, std::size_t n) {
  if (n > 0) out.append(reinterpret_cast<const char*>(data), n * sizeof(T));
}

template <typename T>
void take(std::string_view& in, std::vector<T>& out, std::size_t n) {
  if (n > in.size() / sizeof(T)) throw std::runtime_error("cut short");
  out.resize(n);
  if (n > 0) std::memcpy(out.data(), in.data(), n * sizeof(T));  // an empty vector has no data
  in.remove_prefix(n * sizeof(T));
}

// Of the counts and of everything after the header, a block at a time on every core.
std::uint64_t checksum(const std::uint64_t* counts, std::string_view body) {
  std::vector<std::uint64_t> blocks((body.size() + CHECK_BLOCK - 1) / CHECK_BLOCK);
  parallel_for(blocks.size(), 1, 0, [&](std::size_t b, std::size_t, std::size_t) {
    ContentHash hash(b);
    hash.add(body.substr(b * CHECK_BLOCK, CHECK_BLOCK));
    blocks[b] = hash.digest();
  });
  ContentHash hash;
  hash.add(counts, 3 * sizeof *counts);
  hash.add(blocks.data(), blocks.size() * sizeof(std::uint64_t));
  return hash.digest();
}

// The postings of one term lie within them and name passages the index has; returns how many.
std::uint32_t check_term(const TermIndex& index, std::size_t t) {
  const auto* p = reinterpret_cast<const unsigned char*>(index.postings.data()) + index.starts[t];
  const auto* const end =
      reinterpret_cast<const unsigned char*>(index.postings.data()) + index.starts[t + 1];
  auto varint = [&]() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p == end) throw std::runtime_error("a posting cut short");
      const unsigned char b = *p++;
      v |= std::uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) return v;
    }
    throw std::runtime_error("a posting too long");
  };
  std::uint64_t passage = 0;
  std::uint32_t n = 0;
  bool first = true;
  while (p < end) {
    const std::uint64_t v = varint();
    passage += (v >> 1) + (first ? 0 : 1);
    first = false;
    if ((v & 1) && varint() < 2) throw std::runtime_error("a count out of range");
    if (passage >= index.passages()) throw std::runtime_error("a passage out of range");
    ++n;
  }
  return n;
}

// Every posting of a stored index lies within its postings and names a passage it has, so that
// reading them later needs no checks; each term's count of passages is kept on the way.
void check_postings(TermIndex& index) {
  if (index.starts.size() != index.terms.size() + 1 || index.starts.front() != 0 ||
      index.starts.back() != index.postings.size() ||
      !std::is_sorted(index.starts.begin(), index.starts.end()) ||
      std::adjacent_find(index.terms.begin(), index.terms.end(), std::greater_equal<>()) !=
          index.terms.end()) {
    throw std::runtime_error("terms out of order");
  }
  index.holding.resize(index.terms.size());
  parallel_for(index.terms.size(), 4096, 0, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t t = begin; t < end; ++t) index.holding[t] = check_term(index, t);
  });
}

// The question's terms in the index with their weights, split into groups of about as many
// postings each, a group for each run.
struct Sought {
  std::size_t term;
  double weight;
};

std::vector<std::vector<Sought>> grouped_terms(const TermIndex& index,
                                               std::span<const SoughtTerm> sought) {
  std::vector<Sought> all;
  std::size_t bytes = 0;
  for (const auto& s : sought) {
    const std::ptrdiff_t t = index.term_at(s.term);
    if (t < 0) continue;
    all.push_back({static_cast<std::size_t>(t), s.weight * index.rarity(t)});
    bytes += index.starts[t + 1] - index.starts[t];
  }
  // A fixed split, so that each passage's sum is added up in the same order at every search.
  std::vector<std::vector<Sought>> groups(bytes < SPLIT_BYTES ? 1 : 2);
  std::vector<std::size_t> load(groups.size(), 0);
  for (const auto& s : all) {
    const std::size_t g = std::min_element(load.begin(), load.end()) - load.begin();
    groups[g].push_back(s);
    load[g] += index.starts[s.term + 1] - index.starts[s.term];
  }
  return groups;
}

}  // namespace

TermIndex build_term_index(std::span<const std::string_view> passages) {
  // From an index of nothing every passage is read: a first build.
  return updated_term_index(TermIndex{}, passages, passage_digests(passages));
}

TermIndex updated_term_index(const TermIndex& earlier, std::span<const std::string_view> passages,
                             std::span<const std::uint64_t> digests) {
  // Where each passage of the earlier version went (a text may stand more than once).
  std::unordered_map<std::uint64_t, std::uint32_t> earlier_at;
  for (std::size_t j = 0; j < earlier.passages(); ++j) earlier_at.emplace(earlier.digests[j], j);
  Earlier kept{earlier, std::vector<std::vector<std::uint32_t>>(earlier.passages())};
  TermIndex index;
  index.digests.assign(digests.begin(), digests.end());
  index.words.assign(passages.size(), 0);
  std::vector<bool> to_read(passages.size(), true);
  for (std::size_t i = 0; i < passages.size(); ++i) {
    const auto it = earlier_at.find(digests[i]);
    if (it == earlier_at.end()) continue;
    kept.now_at[it->second].push_back(static_cast<std::uint32_t>(i));
    to_read[i] = false;
    index.words[i] = earlier.words[it->second];
  }
  std::vector<Buckets> runs = read_postings(passages, to_read, index);
  encode_all(kept, runs, index);
  check_postings(index);
  set_lengths(index);
  return index;
}

TopK top_passages(const TermIndex& index, std::span<const SoughtTerm> sought, RowRange rows,
                  std::size_t k) {
  TopK top{std::min(k, MAX_K)};
  const RowRange r = rows.clamped(index.passages());
  const std::vector<std::vector<Sought>> groups = grouped_terms(index, sought);
  std::vector<std::vector<double>> sums(groups.size());
  parallel_for(groups.size(), 1, groups.size(), [&](std::size_t g, std::size_t, std::size_t) {
    sums[g].assign(r.size(), 0.0);
    // Plain pointers: through the vectors, each posting would load their data again.
    double* const score = sums[g].data();
    const std::size_t first = r.begin;
    const double* const once = index.once.data();
    const double* const norms = index.norms.data();
    for (const Sought& sought : groups[g]) {
      const double weight = sought.weight;
      for_each_posting(index, sought.term, r, [=](std::size_t p, std::uint32_t count) {
        score[p - first] += weight * (count == 1 ? once[p] : saturated_count(count, norms[p]));
      });
    }
  });
  // Most passages score below the worst kept: one comparison each.
  double worst = 0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    double s = 0;
    for (const auto& sum : sums) s += sum[i];
    if (s > 0 && s >= worst) {
      top.offer({s, r.begin + i});
      if (top.size == top.k && top.k > 0) worst = top.best[top.k - 1].score;
    }
  }
  return top;
}

std::vector<std::size_t> passages_with_all(const TermIndex& index,
                                           std::span<const std::uint64_t> features, RowRange rows) {
  const RowRange r = rows.clamped(index.passages());
  std::vector<std::uint64_t> terms;
  for (const auto f : features) {
    const std::ptrdiff_t t = index.term_at(f);
    if (t < 0) return {};
    terms.push_back(t);
  }
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  std::vector<std::uint16_t> held(r.size(), 0);
  std::uint16_t round = 0;
  for (const auto t : terms) {
    if (round == UINT16_MAX) break;  // a quote of more terms than that is checked on its text
    for_each_posting(index, t, r, [&](std::size_t p, std::uint32_t) {
      if (held[p - r.begin] == round) held[p - r.begin] = round + 1;
    });
    ++round;
  }
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (held[i] == round) found.push_back(r.begin + i);
  }
  return found;
}

std::string term_index_file(const TermIndex& index) {
  // One buffer, its header filled in last: the file of a large book is tens of megabytes.
  std::string file(MAGIC, sizeof MAGIC);
  file.reserve(HEADER_BYTES + index.passages() * 12 + 4 + index.terms.size() * 16 + 8 +
               index.postings.size());
  file.append(HEADER_BYTES - sizeof MAGIC, '\0');
  put(file, index.digests.data(), index.digests.size());
  put(file, index.words.data(), index.words.size());
  if (index.words.size() % 2) file.append(4, '\0');
  put(file, index.terms.data(), index.terms.size());
  put(file, index.starts.data(), index.starts.size());
  file += index.postings;
  const std::uint64_t counts[3] = {index.passages(), index.terms.size(), index.postings.size()};
  const std::uint64_t head[4] = {counts[0], counts[1], counts[2],
                                 checksum(counts, std::string_view(file).substr(HEADER_BYTES))};
  std::memcpy(file.data() + sizeof MAGIC, head, sizeof head);
  return file;
}

std::uint64_t term_index_file_size(std::string_view head_bytes) {
  if (head_bytes.size() < HEADER_BYTES ||
      std::memcmp(head_bytes.data(), MAGIC, sizeof MAGIC) != 0) {
    throw std::runtime_error("not an index of this version");
  }
  std::uint64_t head[3];
  std::memcpy(head, head_bytes.data() + sizeof MAGIC, sizeof head);
  const auto [passages, terms, postings] = head;
  if (passages > MAX_COUNT || terms > MAX_COUNT || postings > MAX_COUNT) {
    throw std::runtime_error("counts out of range");
  }
  return HEADER_BYTES + passages * 12 + (passages % 2) * 4 + terms * 16 + 8 + postings;
}

std::uint64_t largest_term_index_file(std::span<const std::string_view> passages) {
  std::uint64_t features = 0;
  for (const auto passage : passages) features += MAX_TERMS_PER_BYTE * passage.size();
  // Each feature is at most one term (8 bytes, and 8 of its start) and one posting, whose count
  // takes no more bytes than the occurrences it counts.
  const std::uint64_t per_feature = 16 + MAX_GAP_BYTES + 1;
  return HEADER_BYTES + passages.size() * 12 + 4 + 8 + features * per_feature;
}

TermIndex parse_term_index(std::string_view bytes) {
  const std::uint64_t size = term_index_file_size(bytes);
  if (bytes.size() != size) {
    throw std::runtime_error(bytes.size() < size ? "cut short" : "longer than its counts make it");
  }
  std::uint64_t head[4];
  std::memcpy(head, bytes.data() + sizeof MAGIC, sizeof head);
  std::string_view body = bytes.substr(HEADER_BYTES);
  if (checksum(head, body) != head[3]) {
    throw std::runtime_error("damaged (its checksum does not match)");
  }
  TermIndex index;
  take(body, index.digests, head[0]);
  take(body, index.words, head[0]);
  if (head[0] % 2) body.remove_prefix(std::min<std::size_t>(4, body.size()));
  take(body, index.terms, head[1]);
  if (head[1] == UINT64_MAX) throw std::runtime_error("cut short");
  take(body, index.starts, head[1] + 1);
  if (body.size() != head[2]) throw std::runtime_error("cut short");
  index.postings.assign(body);
  check_postings(index);
  set_lengths(index);
  return index;
}

std::ptrdiff_t TermIndex::term_at(std::uint64_t term) const {
  const auto at = std::lower_bound(terms.begin(), terms.end(), term);
  return at != terms.end() && *at == term ? at - terms.begin() : -1;
}

double TermIndex::rarity(std::size_t t) const {
  const double n = static_cast<double>(passages()), held = holding[t];
  return std::log(1 + (n - held + 0.5) / (held + 0.5));
}
