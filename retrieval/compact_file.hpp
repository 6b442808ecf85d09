#pragma once

#include <memory>
#include <optional>
#include <string>

#include "retrieval/compact_rows.hpp"

// A compact copy kept on disk beside its cache (the cache's name + ".compact"), so that a start
// with unchanged caches reads the copies instead of making them again. It is derived data: it is
// used only when it was made from a file of the cache's size, modification time and header and
// its own contents are whole, and is made again otherwise.
std::string compact_file_path(const Matrix& exact);

// The copy of a mapped matrix kept on disk; none when there is none, or it does not match.
std::optional<CompactRows> read_compact_file(std::shared_ptr<const Matrix> exact);

// Keeps the copy of a mapped matrix on disk, replacing the old one; throws std::runtime_error
// when the file cannot be written.
void write_compact_file(const CompactRows& compact);
