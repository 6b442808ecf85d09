#pragma once

#include <cstddef>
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

// Checks the header strictly (versions 1.0, 2.0 and 3.0) against the whole file's bytes,
// including that the file holds exactly rows * width doubles. Throws std::runtime_error with
// the reason.
NpyLayout parse_npy(std::string_view file);

// Maps the file read-only; the matrix keeps the mapping. Throws std::runtime_error naming the
// file and saying that deleting it rebuilds it.
Matrix read_npy(const std::string& path);

// Writes the matrix through a temporary file beside path, flushed to disk, then renamed over
// path, so that path never holds a partial file.
void write_npy(const std::string& path, const Matrix& matrix);
