// A service answer (the first byte: how many vectors were asked for): vectors or an error.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "embedding/embed_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t count = data[0] % 8;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t width = 0;
  std::vector<double> rows;
  try {
    parse_embed_response(body, count, width, rows);
    // No texts asked for, no vectors (the program never asks for none).
    if (count == 0 ? !rows.empty() : width == 0 || rows.size() != count * width) std::abort();
    for (const double v : rows) {
      if (!std::isfinite(v)) std::abort();
    }
  } catch (const std::runtime_error&) {
  }
  (void)service_message(body);
  return 0;
}
