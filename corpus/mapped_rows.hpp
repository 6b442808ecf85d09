#pragma once

#include <cstddef>

#include "corpus/matrix.hpp"

// Gives the pages holding rows [first, end) of a matrix mapped from its cache file back to the
// file: read again, they come from the page cache. Reading a mapping maps whole folios of the
// page cache (up to 2 MiB each on recent kernels) into the program, where they count as its own
// memory until given back. Nothing for a matrix in the program's own memory.
void give_back_rows(const Matrix& m, std::size_t first, std::size_t end);
