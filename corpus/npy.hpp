#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "corpus/matrix.hpp"

// The layout of a 2-D little-endian float64 C-order NPY file.
struct NpyLayout {
  std::size_t rows = 0;
  std::size_t width = 0;
  std::size_t data_offset = 0;
};

// The header numpy.save writes for such an array (version 1.0), byte for byte.
std::string npy_header(std::size_t rows, std::size_t width);

// Checks the header strictly (versions 1.0, 2.0 and 3.0), read from the file's first bytes (head,
// up to 64 KiB), against the file's size: it must hold exactly rows * width doubles. Throws
// std::runtime_error with the reason.
NpyLayout parse_npy(std::string_view head, std::size_t file_size);

// Opens the file and checks its header; the matrix keeps it open and reads its rows as they are
// needed. Throws std::runtime_error naming the file and saying that deleting it rebuilds it.
Matrix read_npy(const std::string& path);

// Writes the matrix to path, flushed to disk; a failure removes it. Callers write under a
// temporary name and rename or commit it into place.
void write_npy(const std::string& path, const Matrix& matrix);

// One row of a file being written: row `row` of `from`.
struct RowSource {
  const Matrix* from = nullptr;
  std::size_t row = 0;
};

// Writes the NPY file of width-wide rows whose row i is rows[i], flushed to disk; a failure
// removes it. Rows are read from their matrices (with pread, for one read from a file) and written
// a bounded number at a time, so a cache rewritten from another holds only that many in memory.
void write_npy_gathered(const std::string& path, std::size_t width,
                        std::span<const RowSource> rows);
