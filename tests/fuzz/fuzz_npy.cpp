// Bytes of a cache file: a layout that fits the bytes, or std::runtime_error.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "corpus/npy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  try {
    const NpyLayout layout = parse_npy(file, size);
    // What the reader reads must lie inside the file, whole.
    if (layout.data_offset > size || layout.rows * layout.width * 8 != size - layout.data_offset ||
        (layout.width != 0 && layout.rows > size / layout.width)) {
      std::abort();
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
