#pragma once

#include <memory>
#include <optional>
#include <string>

#include "retrieval/compact_rows.hpp"

// A compact copy kept on disk beside its cache (the cache's name + ".compact"), so that a start
// with unchanged caches reads the copies instead of making them again. It is derived data: it is
// used only when it names the cache file as it was opened (its inode, size, modification and
// status-change times, a digest of its header and sampled rows) and its own contents are whole,
// and is made again otherwise.
std::string compact_file_path(const Matrix& exact);

// The copy of a matrix read from its cache file, kept on disk; none when there is none, or it
// does not match. Throws std::runtime_error when the cache was cut short since it was opened.
std::optional<CompactRows> read_compact_file(std::shared_ptr<const Matrix> exact);

// Keeps the copy of a matrix read from its cache file on disk, replacing the old one; throws
// std::runtime_error when the file cannot be written.
void write_compact_file(const CompactRows& compact);
