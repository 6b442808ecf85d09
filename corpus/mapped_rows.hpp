#pragma once

#include <cstddef>
#include <memory>

#include "corpus/file_io.hpp"
#include "corpus/matrix.hpp"

// Gives the pages holding rows [first, end) of a matrix mapped from its cache file back to the
// file: read again, they come from the page cache. Reading a mapping maps whole folios of the
// page cache (up to 2 MiB each on recent kernels) into the program, where they count as its own
// memory until given back. Nothing for a matrix in the program's own memory.
void give_back_rows(const Matrix& m, std::size_t first, std::size_t end);

// The cache file a matrix is mapped from, opened again to read rows with pread(), which maps
// nothing: the same file (device and inode) as the mapping, or none when its name now holds
// another file, or the matrix is not mapped.
std::shared_ptr<const FileDescriptor> open_mapped_file(const Matrix& m);

// Reads rows [first, first + n) of m from file (opened by open_mapped_file) into to; false when
// the file no longer holds them (cut short).
bool read_mapped_rows(const FileDescriptor& file, const Matrix& m, std::size_t first, std::size_t n,
                      double* to);
