/*
 * Keeps half-finished vectors in a file that can be resumed: an NPY header and its rows, then one
 * 8-byte hash for each batch, then a footer. A caller starts with resume_partial, or
 * create_partial when that gives nothing, calls store_batch for each batch whose hash is 0, and
 * ends with finish_partial, which leaves only the NPY part. The batch_hashes in memory mirror the
 * table on disk and decide which batches count as stored.
 */
#include "corpus/partial_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "corpus/content_hash.hpp"
#include "corpus/npy.hpp"

namespace {

constexpr char MAGIC[8] = {'M', 'K', 'P', 'A', 'R', 'T', 'L', '1'};

// Written and read as raw memory, as the last 64 bytes of the file, so changing a field's size or
// order changes the format.
struct Footer {
  char magic[8];
  std::uint64_t rows;
  std::uint64_t width;
  std::uint64_t batch_size;
  std::uint64_t batches;
  std::uint64_t digest[2];
  std::uint64_t reserved;
};
static_assert(sizeof(Footer) == 64);

// Where the rows end and the hash table begins, and also the finished file's size: 1000 rows of
// 768 after a 128-byte header give 6,144,128.
std::size_t data_end(const PartialCache& p) { return p.data_offset + p.rows * p.width * 8; }

// Rounds up, so a short last batch counts: 1000 rows in batches of 64 make 16, the last holding
// 40. batch_size must not be 0.
std::size_t batches_of(std::size_t rows, std::size_t batch_size) {
  return (rows + batch_size - 1) / batch_size;
}

std::uint64_t rows_hash(std::span<const double> rows) {
  ContentHash h;
  h.add(rows.data(), rows.size_bytes());
  // 0 in the table means a batch that is not in, so a digest that happens to be 0 is stored as 1.
  return h.digest() == 0 ? 1 : h.digest();
}

void read_exactly(int fd, void* out, std::size_t size, std::size_t offset,
                  const std::string& path) {
  // A false from read_all that leaves errno at 0 is taken as the end of the file, so an older
  // error must be cleared first.
  errno = 0;
  if (read_all(fd, out, size, offset)) return;
  if (errno != 0) throw_file_error("cannot read", path, errno);
  throw std::runtime_error("unexpected end of " + path);
}

// The digest that ties a partial file to its passages.
void digest_passages(std::span<const std::string_view> passages, std::uint64_t out[2]) {
  ContentHash a, b(0x13198A2E03707344ull);
  a.add_word(passages.size());
  for (const auto passage : passages) {
    a.add(passage);
    b.add(passage);
  }
  out[0] = a.digest();
  out[1] = b.digest();
}

// Why the file cannot be resumed, or empty when it can (the layout is then filled in).
std::string check_layout(PartialCache& p, std::span<const std::string_view> passages,
                         std::size_t width) {
  // A mismatch is returned as text, and resume_partial then deletes the file; a failed read throws
  // instead, so an I/O error does not cost the stored batches. The footer's fields are checked
  // before sizes and offsets are worked out from them.
  struct stat st {};
  if (::fstat(p.file->fd, &st) != 0) throw_file_error("cannot read", p.path, errno);
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size < sizeof(Footer)) return "it is cut short";
  Footer f;
  read_exactly(p.file->fd, &f, sizeof f, size - sizeof f, p.path);
  if (std::memcmp(f.magic, MAGIC, sizeof MAGIC) != 0) return "it is not a partial vector file";
  std::uint64_t digest[2];
  digest_passages(passages, digest);
  if (f.rows != passages.size() || f.digest[0] != digest[0] || f.digest[1] != digest[1]) {
    return "it was made from other passages";
  }
  if (f.batch_size != p.batch_size || f.batches != batches_of(f.rows, p.batch_size) ||
      f.width == 0 || f.width > (1u << 20)) {
    return "its layout is not this program's";
  }
  if (width && f.width != width) return "it holds vectors of another width";
  const std::string header = npy_header(f.rows, f.width);
  p.rows = f.rows;
  p.width = f.width;
  p.data_offset = header.size();
  // For 1000 rows of 768 in batches of 64, that is 6,144,128 + 16 * 8 + 64 = 6,144,320 bytes.
  if (size != data_end(p) + f.batches * 8 + sizeof f) return "its size does not fit its layout";
  std::string on_disk(header.size(), '\0');
  read_exactly(p.file->fd, on_disk.data(), on_disk.size(), 0, p.path);
  if (on_disk != header) return "its header is damaged";
  p.batch_hashes.resize(f.batches);
  read_exactly(p.file->fd, p.batch_hashes.data(), f.batches * 8, data_end(p), p.path);
  std::memcpy(p.passages_digest, digest, sizeof digest);
  return {};
}

// Forgets every batch whose rows do not match their hash (a write cut short by a crash).
void drop_damaged_batches(PartialCache& p) {
  std::vector<double> rows;
  for (std::size_t b = 0; b < p.batch_hashes.size(); ++b) {
    if (p.batch_hashes[b] == 0) continue;
    const std::size_t first = b * p.batch_size;
    const std::size_t count = std::min(p.batch_size, p.rows - first);
    rows.resize(count * p.width);
    read_exactly(p.file->fd, rows.data(), rows.size() * 8, p.data_offset + first * p.width * 8,
                 p.path);
    // Forgotten in memory only: the old hash stays in the file until store_batch writes the batch
    // again.
    if (rows_hash(rows) != p.batch_hashes[b]) p.batch_hashes[b] = 0;
  }
}

}  // namespace

std::optional<PartialCache> resume_partial(const std::string& path,
                                           std::span<const std::string_view> passages,
                                           std::size_t batch_size, std::size_t width) {
  PartialCache p;
  p.path = path;
  p.batch_size = batch_size;
  p.file = std::make_shared<FileDescriptor>(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (p.file->fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_file_error("cannot open", path, errno);
  }
  const std::string problem = check_layout(p, passages, width);
  if (!problem.empty()) {
    std::cerr << "mekorot: discarding " << path << ": " << problem << std::endl;
    if (::unlink(path.c_str()) != 0) throw_file_error("cannot remove", path, errno);
    return std::nullopt;
  }
  drop_damaged_batches(p);
  return p;
}

PartialCache create_partial(const std::string& path, std::span<const std::string_view> passages,
                            std::size_t width, std::size_t batch_size) {
  PartialCache p;
  p.path = path;
  p.batch_size = batch_size;
  p.rows = passages.size();
  p.width = width;
  const std::string header = npy_header(p.rows, width);
  p.data_offset = header.size();
  p.batch_hashes.assign(batches_of(p.rows, p.batch_size), 0);
  digest_passages(passages, p.passages_digest);
  p.file = std::make_shared<FileDescriptor>(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (p.file->fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno) +
                             " (the vectors of each book are kept beside its text, so the folder "
                             "must be writable the first time a book is read: start mekorot in a "
                             "folder of your own, with a copy of the texts)");
  }
  if (p.file->fd < 0) throw_file_error("cannot create", path, errno);
  Footer f{};
  std::memcpy(f.magic, MAGIC, sizeof MAGIC);
  f.rows = p.rows;
  f.width = width;
  f.batch_size = p.batch_size;
  f.batches = p.batch_hashes.size();
  f.digest[0] = p.passages_digest[0];
  f.digest[1] = p.passages_digest[1];
  const std::size_t table = data_end(p);
  if (::ftruncate(p.file->fd, static_cast<off_t>(table)) != 0) {
    throw_file_error("cannot write", path, errno);
  }
  write_all(p.file->fd, header.data(), header.size(), 0, path);
  write_all(p.file->fd, p.batch_hashes.data(), p.batch_hashes.size() * 8, table, path);
  // The footer goes last, so a creation stopped before this leaves no magic at the file's end, and
  // check_layout turns the file down.
  write_all(p.file->fd, &f, sizeof f, table + p.batch_hashes.size() * 8, path);
  return p;
}

void store_batch(PartialCache& p, std::size_t first, std::span<const double> rows) {
  // first must be the first row of a batch, and rows the whole batch, because drop_damaged_batches
  // hashes it whole. With batches of 64 and 768 columns, first = 128 is batch 2: its rows go to
  // 128 + 128 * 6144 = 786,560 and its hash 16 bytes into the table.
  const std::size_t batch = first / p.batch_size;
  write_all(p.file->fd, rows.data(), rows.size_bytes(), p.data_offset + first * p.width * 8,
            p.path);
  // The hash goes after the rows: a crash between the two leaves the batch not in.
  p.batch_hashes[batch] = rows_hash(rows);
  write_all(p.file->fd, &p.batch_hashes[batch], 8, data_end(p) + batch * 8, p.path);
}

void finish_partial(PartialCache& p) {
  // A batch that never came in would become rows of zeros, which no question can score.
  const auto missing = std::count(p.batch_hashes.begin(), p.batch_hashes.end(), 0u);
  if (missing > 0) {
    throw std::runtime_error("cannot finish " + p.path + ": " + std::to_string(missing) + " of " +
                             std::to_string(p.batch_hashes.size()) + " batches are missing");
  }
  // The rows are flushed while the table and footer are still there, so a stop before the cut
  // leaves a file that can be resumed. The second flush covers the new size before the caller
  // commits the file.
  sync_file(p.file->fd, p.path);
  if (::ftruncate(p.file->fd, static_cast<off_t>(data_end(p))) != 0) {
    throw_file_error("cannot write", p.path, errno);
  }
  sync_file(p.file->fd, p.path);
}

Matrix partial_rows(const PartialCache& p) {
  // Shares the open descriptor, and works before or after finish_partial, since the cut does not
  // move the rows. The stamp stays empty, so cache_identity needs a Matrix from read_npy instead.
  return Matrix{p.rows, p.width, nullptr, nullptr, p.file, p.path, p.data_offset, {}};
}
