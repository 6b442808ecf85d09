#include "corpus/vector_cache.hpp"

#include <unistd.h>

#include <iostream>
#include <optional>

#include "corpus/npy.hpp"
#include "corpus/partial_cache.hpp"
#include "corpus/status_line.hpp"
#include "corpus/text_file.hpp"

namespace {

// The stored matrix, or nothing when it is not as wide as the embedder's fixed width: then an
// earlier version made it, and it is to be made again.
std::optional<Matrix> read_cache(const std::string& npy_file, const std::string& book,
                                 std::size_t passages, std::size_t fixed_width) {
  print_status("📂 טוען מהזיכרון: " + npy_file);
  Matrix matrix = read_npy(npy_file);
  if (fixed_width && matrix.width != fixed_width) {
    std::cerr << "mekorot: " << npy_file << " holds vectors " << matrix.width
              << " wide, made by an earlier version of the embedder; rebuilding it" << std::endl;
    return std::nullopt;
  }
  if (matrix.rows != passages) {
    std::cerr << "mekorot: " << npy_file << " holds " << matrix.rows << " vectors but " << book
              << " has " << passages << " passages; delete " << npy_file << " to rebuild it"
              << std::endl;
  }
  return matrix;
}

// Removes the partial file when writing it fails: a disk that refuses writes keeps refusing,
// and the file only takes its room. A failure of the service leaves the file for the next start
// to resume from.
struct RemoveOnFailedWrite {
  const std::string& path;
  bool writing = false;
  ~RemoveOnFailedWrite() {
    if (writing) ::unlink(path.c_str());
  }
};

void embed_into_partial(const std::string& book, const PassageList& passages,
                        const DocumentEmbedder& embedder, const std::string& partial_path,
                        std::optional<PartialCache>& partial, RemoveOnFailedWrite& cleanup) {
  DocumentJob job{book, passages.items, {}, 0, nullptr};
  if (partial) {
    job.width = partial->width;
    for (const auto hash : partial->batch_hashes) job.batch_done.push_back(hash != 0);
  }
  job.sink = [&](std::size_t first, std::span<const double> rows, std::size_t width) {
    cleanup.writing = true;
    if (!partial) partial = create_partial(partial_path, passages.items, width);
    store_batch(*partial, first, rows);
    cleanup.writing = false;
  };
  embedder.embed(job);
}

}  // namespace

Matrix load_or_create_embeddings(const std::string& book, const PassageList& passages,
                                 const DocumentEmbedder& embedder) {
  const std::string npy_file = book + embedder.cache_suffix;
  if (path_exists(npy_file)) {
    if (auto cached = read_cache(npy_file, book, passages.size(), embedder.width)) return *cached;
  }
  // Nothing to embed: an empty book gets no file, so adding its corpus later builds one.
  if (passages.empty()) return Matrix{};
  print_status("⚙️ מייצר embeddings חדשים עבור " + book + "...");
  const std::string partial_path = npy_file + ".partial";
  std::optional<PartialCache> partial =
      resume_partial(partial_path, passages.items, embedder.width);
  RemoveOnFailedWrite cleanup{partial_path};
  embed_into_partial(book, passages, embedder, partial_path, partial, cleanup);
  cleanup.writing = true;
  finish_partial(*partial, npy_file);
  cleanup.writing = false;
  print_status("💾 נשמר: " + npy_file);
  return read_npy(npy_file);
}
