#include "app/vector_cache.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "corpus/commit_journal.hpp"
#include "corpus/npy.hpp"
#include "corpus/partial_cache.hpp"
#include "corpus/passage_digests.hpp"
#include "corpus/status_line.hpp"
#include "corpus/text_file.hpp"

namespace {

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

// Embeds texts through the partial file beside the cache (resuming one left by an interrupted
// run of the same texts); returns it with every batch in.
PartialCache embed_texts(const std::string& book, std::span<const std::string_view> texts,
                         const DocumentEmbedder& embedder, std::size_t width,
                         const std::string& partial_path) {
  print_status("⚙️ מייצר embeddings חדשים עבור " + book + "...");
  std::optional<PartialCache> partial =
      resume_partial(partial_path, texts, MAX_TEXTS_PER_REQUEST, width);
  RemoveOnFailedWrite cleanup{partial_path};
  auto batches_in = [&partial] {
    std::vector<bool> done;
    if (partial) {
      for (const auto hash : partial->batch_hashes) done.push_back(hash != 0);
    }
    return done;
  };
  DocumentJob job{book, texts, batches_in(), width, nullptr};
  // The service's width is known only from its answers: a partial file of another width (the
  // model changed) is discarded, and the batches it held are asked for again below.
  bool redo = false;
  job.sink = [&](std::size_t first, std::span<const double> rows, std::size_t row_width) {
    cleanup.writing = true;
    if (partial && partial->width != row_width) {
      std::cerr << "mekorot: discarding " << partial_path << ": it holds vectors " << partial->width
                << " wide and the service now gives " << row_width << std::endl;
      partial.reset();
      ::unlink(partial_path.c_str());
      redo = true;
    }
    if (!partial) partial = create_partial(partial_path, texts, row_width, MAX_TEXTS_PER_REQUEST);
    store_batch(*partial, first, rows);
    cleanup.writing = false;
  };
  embedder.embed(job);
  if (redo) {
    DocumentJob again{book, texts, batches_in(), partial->width, job.sink};
    embedder.embed(again);
  }
  if (!partial) throw std::runtime_error("embedding " + book + ": the embedder gave no vectors");
  return std::move(*partial);
}

// A cache and its digests, written under temporary names, are put in place as one: through the
// commit journal, so that a crash leaves either the old pair or the new one, never new rows
// beside old digests (which would give passages the rows of others).
void commit_cache(const std::string& written, const std::string& npy_file,
                  const std::vector<std::uint64_t>& digests) {
  const std::string digests_file = npy_file + ".digests";
  write_digests(digests_file, digests, cache_identity(read_npy(written)));
  const std::vector<FileRename> renames{{written, npy_file}, {digests_file + ".tmp", digests_file}};
  write_commit_journal(".", renames);
  finish_commit(".", renames);
  print_status("💾 נשמר: " + npy_file);
}

// A new book's vectors, embedded and committed as its cache. The digests are written once before
// the partial file is cut to its rows (naming no cache yet), so that a stop between the two still
// finds what it is.
Matrix build_cache(const std::string& book, const PassageList& passages,
                   const std::vector<std::uint64_t>& digests, const DocumentEmbedder& embedder,
                   const std::string& npy_file) {
  PartialCache partial = embed_texts(book, passages.items, embedder, 0, npy_file + ".partial");
  write_digests(npy_file + ".digests", digests, CacheIdentity{});
  finish_partial(partial);
  commit_cache(partial.path, npy_file, digests);
  return read_npy(npy_file);
}

// A partial file cut to its rows whose commit a stop interrupted: the cache it is, when the
// digests written beside it are this book's.
bool commit_finished_partial(const std::vector<std::uint64_t>& digests,
                             const std::string& npy_file) {
  const std::string partial = npy_file + ".partial";
  if (!path_exists(partial) || read_digests(npy_file + ".digests.tmp").digests != digests) {
    return false;
  }
  try {
    if (read_npy(partial).rows != digests.size()) return false;
  } catch (const std::runtime_error&) {
    return false;  // still a partial file (with its table), resumed as one
  }
  commit_cache(partial, npy_file, digests);
  return true;
}

// What a stop before a commit left (the commit journal names none of it, since an interrupted
// commit is finished before the books are read): a cache's size of rows, its digests, a compact
// copy not yet renamed. Nothing else ever reads them.
void remove_uncommitted(const std::string& npy_file) {
  for (const char* ending : {".tmp", ".digests.tmp", ".compact.tmp"}) {
    if (path_exists(npy_file + ending)) ::unlink((npy_file + ending).c_str());
  }
}

// Digests beside a cache that could not be saved (a read-only folder) are kept in memory only:
// the next start adopts the cache again by the same rule.
void save_digests(const std::string& npy_file, const std::vector<std::uint64_t>& digests,
                  const Matrix& cache) {
  const std::string path = npy_file + ".digests";
  if (::access(".", W_OK) != 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) {
    std::cerr << "mekorot: cannot save " << path << " (the folder is not writable); the digests "
              << "of " << npy_file << " are kept in memory for this run" << std::endl;
    return;
  }
  write_digests(path, digests, cache_identity(cache));
  durable_rename(path + ".tmp", path);
}

// The rows of the old cache whose passages are still in the book are kept (wherever the passage
// now stands); only new and changed passages are embedded, then cache and digests are committed.
// The new cache is written from the old file's rows and the partial file's, a few hundred at a
// time: a cache of the Gemara is over a gigabyte, and an edit of one passage must not need it all.
Matrix update_cache(const std::string& book, const PassageList& passages,
                    const std::vector<std::uint64_t>& digests, const Matrix& old,
                    const std::vector<std::uint64_t>& old_digests, const DocumentEmbedder& embedder,
                    const std::string& npy_file) {
  std::unordered_map<std::uint64_t, std::size_t> old_row;
  for (std::size_t i = 0; i < old_digests.size(); ++i) old_row.emplace(old_digests[i], i);
  std::vector<RowSource> sources(passages.size());
  std::vector<std::string_view> missing;
  std::vector<std::size_t> missing_at;
  for (std::size_t i = 0; i < passages.size(); ++i) {
    if (const auto it = old_row.find(digests[i]); it != old_row.end()) {
      sources[i] = {&old, it->second};
    } else {
      missing.push_back(passages[i]);
      missing_at.push_back(i);
    }
  }
  std::cerr << "mekorot: " << npy_file << " was made from other passages: ";
  if (missing.empty()) {
    std::cerr << "no passage of " << book << " is new or changed; rearranging its rows";
  } else {
    std::cerr << missing.size() << " of " << passages.size() << " passages of " << book
              << " are new or changed; embedding only those";
  }
  std::cerr << std::endl;
  std::optional<PartialCache> fresh;
  Matrix made;
  if (!missing.empty()) {
    fresh = embed_texts(book, missing, embedder, old.width, npy_file + ".partial");
    made = partial_rows(*fresh);
    if (made.rows != missing.size() || made.width != old.width) {
      throw std::runtime_error("embedding " + book + ": the new vectors do not fit " + npy_file);
    }
    for (std::size_t j = 0; j < missing_at.size(); ++j) sources[missing_at[j]] = {&made, j};
  }
  write_npy_gathered(npy_file + ".tmp", old.width, sources);
  commit_cache(npy_file + ".tmp", npy_file, digests);
  // Its rows are in the cache now; until here a stop resumes it, asking nothing again.
  if (fresh) ::unlink(fresh->path.c_str());
  return read_npy(npy_file);
}

// The cache as it can serve the book: as it is, brought up to date, or nothing when it is to be
// made anew.
std::optional<Matrix> use_cache(const std::string& book, const PassageList& passages,
                                const std::vector<std::uint64_t>& digests,
                                const DocumentEmbedder& embedder, const std::string& npy_file) {
  print_status("📂 טוען מהזיכרון: " + npy_file);
  Matrix matrix = read_npy(npy_file);
  const std::string digests_file = npy_file + ".digests";
  const StoredDigests stored = read_digests(digests_file);
  // Digests of another version of the cache (one put back from elsewhere) cannot say which
  // passage a row is of, any more than damaged ones: an edit that keeps the count would misplace
  // its rows.
  const bool of_another = stored.cache && *stored.cache != cache_identity(matrix);
  if ((stored.damaged || of_another) && !passages.empty()) {
    std::cerr << "mekorot: " << digests_file
              << (stored.damaged ? " is damaged" : " describes another version of " + npy_file)
              << ", so the rows of " << npy_file << " cannot be matched to passages; rebuilding it"
              << std::endl;
    return std::nullopt;
  }
  const bool known =
      stored.present && !stored.damaged && !of_another && stored.digests.size() == matrix.rows;
  if (known && stored.digests == digests) return matrix;
  // A book whose corpus is gone keeps its cache for when it comes back.
  if (known && !passages.empty()) {
    return update_cache(book, passages, digests, matrix, stored.digests, embedder, npy_file);
  }
  if (matrix.rows == passages.size()) {
    // Made by an earlier version, which kept no digests: taken as made from these passages.
    save_digests(npy_file, digests, matrix);
    return matrix;
  }
  if (passages.empty()) {
    std::cerr << "mekorot: " << npy_file << " holds " << matrix.rows << " vectors but " << book
              << " has 0 passages; delete " << npy_file << " to rebuild it" << std::endl;
    return matrix;
  }
  // Served, it would give passages the vectors of others (a passage added at the front moves them
  // all): it is made again as a missing one is, and stays in place until the new one is committed.
  std::cerr << "mekorot: " << npy_file << " holds " << matrix.rows << " vectors but " << book
            << " has " << passages.size() << " passages, and no digests say which vector is "
            << "whose, so it is not used; rebuilding it, which costs the service calls of the "
            << "whole book (" << passages.size() << " passages)" << std::endl;
  return std::nullopt;
}

}  // namespace

Matrix load_or_create_embeddings(const std::string& book, const PassageList& passages,
                                 const DocumentEmbedder& embedder) {
  const std::string npy_file = book + embedder.cache_suffix;
  const std::vector<std::uint64_t> digests = passage_digests(passages.items);
  if (!passages.empty()) commit_finished_partial(digests, npy_file);
  remove_uncommitted(npy_file);
  if (path_exists(npy_file)) {
    if (auto cached = use_cache(book, passages, digests, embedder, npy_file)) return *cached;
  }
  // Nothing to embed: an empty book gets no file, so adding its corpus later builds one.
  if (passages.empty()) return Matrix{};
  return build_cache(book, passages, digests, embedder, npy_file);
}
