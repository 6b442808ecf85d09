// Bytes of a book's {book}.index, through the reader the program uses: an index whose every
// posting can be read without checks (searched, brought up to date, written and read back the
// same), or std::runtime_error. Each input is read as it is and once more with its checksum made
// to fit, so that the checks behind the checksum are reached too.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/content_hash.hpp"
#include "corpus/passage_digests.hpp"
#include "retrieval/term_index.hpp"

namespace {

constexpr std::size_t HEADER_BYTES = 8 + 4 * 8;
constexpr std::size_t CHECK_BLOCK = 1u << 20;

// The bytes with the checksum the writer would have given them (its counts and body, each
// block of the body hashed on its own).
std::string with_checksum(std::string_view bytes) {
  std::string sealed(bytes);
  if (bytes.size() < HEADER_BYTES) return sealed;
  std::uint64_t counts[3];
  std::memcpy(counts, bytes.data() + 8, sizeof counts);
  const std::string_view body = bytes.substr(HEADER_BYTES);
  std::vector<std::uint64_t> blocks;
  for (std::size_t b = 0; b * CHECK_BLOCK < body.size(); ++b) {
    ContentHash hash(b);
    hash.add(body.substr(b * CHECK_BLOCK, CHECK_BLOCK));
    blocks.push_back(hash.digest());
  }
  ContentHash hash;
  hash.add(counts, sizeof counts);
  hash.add(blocks.data(), blocks.size() * sizeof(std::uint64_t));
  const std::uint64_t sum = hash.digest();
  std::memcpy(sealed.data() + 8 + 3 * 8, &sum, 8);
  return sealed;
}

// The passages of a small book, for an update that keeps some of the index's passages.
const std::vector<std::string_view> BOOK = {"מאימתי קורין את שמע", "משעה שהכהנים נכנסין",
                                            "לאכול בתרומתן", "עד סוף האשמורה הראשונה"};

void check_postings(const TermIndex& index) {
  for (std::size_t t = 0; t < index.terms.size(); ++t) {
    std::size_t last = 0;
    bool first = true;
    for_each_posting(index, t, RowRange{}, [&](std::size_t p, std::uint32_t) {
      if (p >= index.passages() || (!first && p <= last)) std::abort();
      last = p;
      first = false;
    });
  }
}

void check_round_trip(const TermIndex& index) {
  const TermIndex again = parse_term_index(term_index_file(index));
  if (again.digests != index.digests || again.words != index.words || again.terms != index.terms ||
      again.starts != index.starts || again.postings != index.postings) {
    std::abort();
  }
}

void search(const TermIndex& index) {
  std::vector<std::uint64_t> features(
      index.terms.begin(), index.terms.begin() + std::min<std::size_t>(8, index.terms.size()));
  features.push_back(0x5555555555555555ull);
  const std::size_t n = index.passages();
  std::vector<SoughtTerm> sought;
  for (const auto f : features) sought.push_back({f, 1.0});
  for (const RowRange rows : {RowRange{}, RowRange{n / 3, n - n / 3}}) {
    const TopK top = top_passages(index, sought, rows, 5);
    for (std::size_t i = 0; i < top.size; ++i) {
      if (top.best[i].row >= n) std::abort();
    }
    for (const std::size_t p : passages_with_all(
             index, std::span(features).first(std::min<std::size_t>(2, features.size())), rows)) {
      if (p >= n) std::abort();
    }
  }
}

// The book's passages, half of them given the digests of passages the index has.
void update(const TermIndex& index) {
  std::vector<std::uint64_t> digests = passage_digests(BOOK);
  for (std::size_t i = 0; i < digests.size() && index.passages() > 0; i += 2) {
    digests[i] = index.digests[i % index.passages()];
  }
  const TermIndex updated = updated_term_index(index, BOOK, digests);
  if (updated.passages() != BOOK.size()) std::abort();
  check_round_trip(updated);
}

// Whether the reader took the bytes.
bool read(std::string_view bytes) {
  TermIndex index;
  try {
    index = parse_term_index(bytes);
  } catch (const std::runtime_error&) {
    return false;
  }
  if (index.digests.size() != index.passages() || index.starts.size() != index.terms.size() + 1 ||
      index.norms.size() != index.passages() || index.once.size() != index.passages()) {
    std::abort();
  }
  check_postings(index);
  check_round_trip(index);
  search(index);
  update(index);
  return true;
}

// Whether what the target knows of the checksum is the writer's.
bool checksum_as_written() {
  const std::string written = term_index_file(build_term_index(BOOK));
  return with_checksum(written) == written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool known = checksum_as_written();
  if (!known) std::abort();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string sealed = with_checksum(bytes);
  // A file the reader takes has the checksum this target gives it.
  if (read(bytes) && sealed != bytes) std::abort();
  if (sealed != bytes) read(sealed);
  return 0;
}
