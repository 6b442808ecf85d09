/*
 * Saves the compact copy of a matrix beside its cache file and loads it back, so that it need not
 * be made again. The header ties the copy to one exact source file by its stamp and a sampled
 * digest, and a digest of the body covers the arrays. The reader answers a mismatch with nullopt,
 * whereas the writer throws when the file cannot be created, written or renamed. Both go through
 * arrays(), which fixes the order of the arrays on disk.
 */
#include "retrieval/compact_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "corpus/content_hash.hpp"
#include "corpus/file_io.hpp"

namespace {

// Fifteen characters and the closing zero fill the 16 bytes exactly.
constexpr char MAGIC[16] = "mekorot compact";
constexpr std::uint32_t VERSION = 2;  // 1 did not name the inode and status time

// What the file begins with; the arrays follow in the order of CompactRows' fields.
struct Header {
  char magic[16];
  std::uint32_t version = VERSION;
  // Fills bytes 20 to 23, so the 8-byte fields after it start aligned and the struct, written as
  // raw memory, has no padding there.
  std::uint32_t unused = 0;
  // The cache file the copy was made from.
  std::int64_t source_size = 0, source_mtime_s = 0, source_mtime_ns = 0;
  std::uint64_t source_digest = 0;  // of its header and sample rows (sampled_digest)
  std::uint64_t source_inode = 0;
  std::int64_t source_ctime_s = 0, source_ctime_ns = 0;
  std::uint64_t rows = 0, width = 0, exact_only = 0, not_numbers = 0;
  std::uint64_t body_digest = 0;  // of every array that follows
};

static_assert(sizeof(std::size_t) == 8, "the file holds row numbers as 8 bytes");

// The arrays of c in file order, as bytes.
template <typename Rows>
auto arrays(Rows& c) {
  using Byte = std::conditional_t<std::is_const_v<Rows>, const char, char>;
  // The spans point into the vectors' own storage, so no vector may be resized while they are in
  // use. A const c gives read-only bytes for writing out; a mutable one lets the reader fill them.
  const auto bytes = [](auto& v) {
    return std::span<Byte>(reinterpret_cast<Byte*>(v.data()), v.size() * sizeof(v[0]));
  };
  return std::array{bytes(c.values),     bytes(c.scale),      bytes(c.error),
                    bytes(c.outlier),    bytes(c.outlier_at), bytes(c.digest),
                    bytes(c.exact_only), bytes(c.not_numbers)};
}

template <typename Spans>
std::uint64_t body_digest(const Spans& spans) {
  // One running hash over the arrays in file order, so a change of that order changes the digest.
  ContentHash h;
  for (const auto& s : spans) h.add(s.data(), s.size());
  return h.digest();
}

bool matches(const Header& h, const Matrix& exact, std::uint64_t source, std::size_t file_size) {
  if (std::memcmp(h.magic, MAGIC, sizeof MAGIC) != 0 || h.version != VERSION) return false;
  if (h.source_size != exact.stamp.size || h.source_mtime_s != exact.stamp.changed_s ||
      h.source_mtime_ns != exact.stamp.changed_ns || h.source_digest != source ||
      h.source_inode != exact.stamp.inode || h.source_ctime_s != exact.stamp.status_s ||
      h.source_ctime_ns != exact.stamp.status_ns) {
    return false;
  }
  // Limits both list lengths to the number of rows before the reader allocates memory from them.
  if (h.rows != exact.rows || h.width != exact.width || h.exact_only > h.rows ||
      h.not_numbers > h.rows) {
    return false;
  }
  // One byte per value, five 8-byte arrays with an element per row, then the two lists of row
  // numbers. For 10 rows of width 4 and one exact_only row: 40 + 400 + 8 = 448 bytes after the
  // header.
  const std::size_t body = h.rows * h.width + h.rows * 5 * 8 + (h.exact_only + h.not_numbers) * 8;
  return file_size == sizeof(Header) + body;
}

}  // namespace

std::string compact_file_path(const Matrix& exact) { return exact.path + ".compact"; }

std::optional<CompactRows> read_compact_file(std::shared_ptr<const Matrix> exact) {
  if (!exact->file) return std::nullopt;
  const std::uint64_t source = sampled_digest(*exact);
  const std::string path = compact_file_path(*exact);
  // Not a regular file (a FIFO, opened without waiting): no copy, and one is made.
  const FileDescriptor file(open_without_waiting(path));
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Header h;
  if (!read_all(file.fd, &h, sizeof h, 0) ||
      !matches(h, *exact, source, static_cast<std::size_t>(st.st_size))) {
    return std::nullopt;
  }
  CompactRows c;
  c.rows = exact->rows;
  c.width = exact->width;
  // The sizes must be set before arrays() is called, since they decide how many bytes are read
  // into each vector.
  c.values.resize(c.rows * c.width);
  c.scale.resize(c.rows);
  c.error.resize(c.rows);
  c.outlier.resize(c.rows);
  c.outlier_at.resize(c.rows);
  c.digest.resize(c.rows);
  c.exact_only.resize(h.exact_only);
  c.not_numbers.resize(h.not_numbers);
  std::size_t offset = sizeof h;
  const auto spans = arrays(c);
  for (const auto& s : spans) {
    if (!read_all(file.fd, s.data(), s.size(), offset)) return std::nullopt;
    offset += s.size();
  }
  if (body_digest(spans) != h.body_digest) return std::nullopt;
  // These numbers index rows, and outlier_at below indexes columns, so each must lie inside the
  // matrix even when the digest agrees.
  for (const auto& rows : {c.exact_only, c.not_numbers}) {
    for (const std::size_t r : rows) {
      if (r >= c.rows) return std::nullopt;
    }
  }
  for (const std::size_t at : c.outlier_at) {
    if (at >= c.width) return std::nullopt;
  }
  // Moved in last, as exact is read until here; the copy then shares ownership of its matrix.
  c.exact = std::move(exact);
  return c;
}

void write_compact_file(const CompactRows& c) {
  const Matrix& exact = *c.exact;
  // A copy made of a file whose name now holds another would never be read back.
  if (!exact.file || file_stamp(exact.path) != exact.stamp) return;
  Header h;
  std::memcpy(h.magic, MAGIC, sizeof MAGIC);
  h.source_size = exact.stamp.size;
  h.source_mtime_s = exact.stamp.changed_s;
  h.source_mtime_ns = exact.stamp.changed_ns;
  h.source_inode = exact.stamp.inode;
  h.source_ctime_s = exact.stamp.status_s;
  h.source_ctime_ns = exact.stamp.status_ns;
  h.source_digest = sampled_digest(exact);
  h.rows = c.rows;
  h.width = c.width;
  h.exact_only = c.exact_only.size();
  h.not_numbers = c.not_numbers.size();
  const auto spans = arrays(c);
  // Computed before any writing, because the header goes out first.
  h.body_digest = body_digest(spans);
  // Written under a second name in the same folder and then renamed, so a reader of path does not
  // meet a half-written copy. The inner block closes the descriptor before the rename.
  const std::string path = compact_file_path(exact), temp = path + ".tmp";
  {
    const FileDescriptor file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (file.fd < 0) throw_file_error("cannot create", temp, errno);
    try {
      write_all(file.fd, &h, sizeof h, 0, temp);
      std::size_t offset = sizeof h;
      for (const auto& s : spans) {
        write_all(file.fd, s.data(), s.size(), offset, temp);
        offset += s.size();
      }
    } catch (...) {
      ::unlink(temp.c_str());
      throw;
    }
  }
  // Not flushed to disk: a copy lost or torn in a crash fails its checks and is made again.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved at once, since unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    throw_file_error("cannot rename", temp, err);
  }
}
