#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corpus/npy.hpp"

// A cache file's rows read whole into memory, for tests and benchmarks that look at them.
inline Matrix npy_in_memory(const std::string& path) {
  const Matrix file = read_npy(path);
  auto rows = std::make_shared<std::vector<double>>();
  read_rows(file, 0, file.rows, *rows);
  const double* data = rows->data();
  return rows_in_memory(file.rows, file.width, data, std::move(rows));
}
