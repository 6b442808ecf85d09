#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/file_io.hpp"
#include "corpus/matrix.hpp"

// The vectors of a book whose embedding has not finished, kept beside the cache as
// `{cache}.partial` so that the next start sends only what is missing. Its layout is the NPY file
// the cache will be, followed by a table of which batches are in and a footer tying it to the
// exact passages; finishing cuts off the table, and the file is then committed as the cache.
struct PartialCache {
  std::string path;
  std::shared_ptr<FileDescriptor> file;
  std::size_t rows = 0;
  std::size_t width = 0;
  std::size_t batch_size = 0;  // texts a batch holds: the embedder's, which the file records
  std::size_t data_offset = 0;
  std::vector<std::uint64_t> batch_hashes;  // 0: batch not in yet
  std::uint64_t passages_digest[2] = {0, 0};
};

// Opens the partial file at path if it exists and was made from these passages in batches of
// batch_size (with vectors of width, unless width is 0), checking every batch it holds. A file
// that does not match is removed, with a line on stderr.
std::optional<PartialCache> resume_partial(const std::string& path,
                                           std::span<const std::string_view> passages,
                                           std::size_t batch_size, std::size_t width = 0);

// Creates the partial file for passages in batches of batch_size and vectors of width.
PartialCache create_partial(const std::string& path, std::span<const std::string_view> passages,
                            std::size_t width, std::size_t batch_size);

// Writes the rows of one batch (texts from first on) and marks the batch as in.
void store_batch(PartialCache& partial, std::size_t first, std::span<const double> rows);

// Flushes the file and cuts off the table: it is then the NPY file of the cache, for the caller to
// commit into place. Throws naming the file when a batch is not in.
void finish_partial(PartialCache& partial);

// The rows of a partial file whose batches are all in, read from it.
Matrix partial_rows(const PartialCache& partial);
