// Bytes of a cache's {cache}.compact file, through the reader the program uses, beside a small
// cache file of its own: none, or a copy of the cache's shape that a search can scan (or that
// fails it with std::runtime_error when a row scored again is not the one the copy was made
// from). The input's header is first made to name that cache file (its identity is the file
// system's, which no input can know), then read as it is and once more with the digest of its
// arrays made to fit, so that the checks behind the digest are reached too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/content_hash.hpp"
#include "corpus/file_io.hpp"
#include "corpus/npy.hpp"
#include "fixed_cache.hpp"
#include "retrieval/compact_file.hpp"
#include "retrieval/compact_rows.hpp"
#include "scratch_file.hpp"

namespace {

// Where compact_file.cpp's header keeps its fields: the magic and version, the cache file's
// identity, the copy's shape and the digest of its arrays.
constexpr std::size_t IDENTITY_AT = 24, ROWS_AT = 80, WIDTH_AT = 88, EXACT_ONLY_AT = 96,
                      NOT_NUMBERS_AT = 104, BODY_DIGEST_AT = 112, HEADER_BYTES = 120;

const std::shared_ptr<const Matrix>& cache() {
  static const std::shared_ptr<const Matrix> matrix = [] {
    const std::string path = scratch_path("book.npy");
    write_fixed_cache(path);
    return std::make_shared<const Matrix>(read_npy(path));
  }();
  return matrix;
}

std::uint64_t field(std::string_view bytes, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, bytes.data() + at, 8);
  return v;
}

std::string naming_the_cache(std::string_view bytes) {
  std::string named(bytes);
  if (named.size() < HEADER_BYTES) return named;
  const Matrix& m = *cache();
  const std::int64_t identity[7] = {m.stamp.size,
                                    m.stamp.changed_s,
                                    m.stamp.changed_ns,
                                    static_cast<std::int64_t>(sampled_digest(m)),
                                    static_cast<std::int64_t>(m.stamp.inode),
                                    m.stamp.status_s,
                                    m.stamp.status_ns};
  std::memcpy(named.data() + IDENTITY_AT, identity, sizeof identity);
  return named;
}

// The bytes with the digest the writer would have given their arrays, when the header's shape
// is the cache's and the arrays fill the file (else the reader never looks at the digest).
std::string with_body_digest(std::string_view bytes) {
  std::string sealed(bytes);
  if (bytes.size() < HEADER_BYTES) return sealed;
  const std::uint64_t rows = field(bytes, ROWS_AT), width = field(bytes, WIDTH_AT);
  const std::uint64_t exact_only = field(bytes, EXACT_ONLY_AT);
  const std::uint64_t not_numbers = field(bytes, NOT_NUMBERS_AT);
  if (rows != CACHE_ROWS || width != CACHE_WIDTH || exact_only > rows || not_numbers > rows) {
    return sealed;
  }
  const std::size_t sizes[8] = {rows * width, rows * 8, rows * 8,       rows * 8,
                                rows * 8,     rows * 8, exact_only * 8, not_numbers * 8};
  std::size_t at = HEADER_BYTES;
  ContentHash h;
  for (const std::size_t n : sizes) {
    if (bytes.size() - at < n) return sealed;
    h.add(bytes.data() + at, n);
    at += n;
  }
  if (at != bytes.size()) return sealed;
  const std::uint64_t digest = h.digest();
  std::memcpy(sealed.data() + BODY_DIGEST_AT, &digest, 8);
  return sealed;
}

void check(const CompactRows& c) {
  const std::size_t rows = CACHE_ROWS, width = CACHE_WIDTH;
  if (c.exact != cache() || c.rows != rows || c.width != width || c.values.size() != rows * width ||
      c.scale.size() != rows || c.error.size() != rows || c.outlier.size() != rows ||
      c.outlier_at.size() != rows || c.digest.size() != rows) {
    std::abort();
  }
  std::vector<double> q(width);
  for (std::size_t j = 0; j < width; ++j) q[j] = 1.0 / static_cast<double>(j + 1);
  for (const RowRange r : {RowRange{}, RowRange{2, 9}}) {
    try {
      const CompactSearch found = compact_top_rows(c, r, q, 5, 1);
      for (std::size_t i = 0; i < found.top.size; ++i) {
        if (found.top.best[i].row >= rows) std::abort();
      }
    } catch (const std::runtime_error&) {
    }
  }
}

// Whether the reader took the bytes.
bool read(const std::string& path, std::string_view bytes) {
  write_scratch(path, bytes);
  const std::optional<CompactRows> copy = read_compact_file(cache());
  if (copy) check(*copy);
  return copy.has_value();
}

// The compact file, once the target has checked that what it knows of the format is the
// writer's: a copy written is read back, already naming its cache and with its digest.
std::string checked_path() {
  const std::string path = compact_file_path(*cache());
  write_compact_file(*make_compact_rows(cache()));
  const std::string written = read_whole_file(path);
  if (naming_the_cache(written) != written || with_body_digest(written) != written ||
      !read_compact_file(cache())) {
    std::abort();
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = checked_path();
  const std::string named = naming_the_cache({reinterpret_cast<const char*>(data), size});
  const std::string sealed = with_body_digest(named);
  // A copy the reader takes has the digest this target gives it.
  if (read(path, named) && sealed != named) std::abort();
  if (sealed != named) read(path, sealed);
  return 0;
}
