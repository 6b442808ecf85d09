// Bytes of a cache's {cache}.digests file, through the reader the program uses: the digests and
// the cache the file holds, exactly, or a file named damaged. Digests the reader takes with the
// cache they name are written back byte for byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "corpus/file_io.hpp"
#include "corpus/passage_digests.hpp"
#include "scratch_file.hpp"

namespace {

constexpr std::size_t FIRST_HEAD = 16;  // the first format: magic and count
constexpr std::size_t SECOND_HEAD = 16 + sizeof(CacheIdentity);

void check(const StoredDigests& stored, std::string_view bytes) {
  if (!stored.present) std::abort();
  if (stored.damaged) {
    if (!stored.digests.empty()) std::abort();
    return;
  }
  const std::size_t head = stored.cache ? SECOND_HEAD : FIRST_HEAD;
  const std::size_t n = stored.digests.size();
  if (bytes.size() != head + n * 8 ||
      (n > 0 && std::memcmp(stored.digests.data(), bytes.data() + head, n * 8) != 0)) {
    std::abort();
  }
  if (stored.cache && std::memcmp(&*stored.cache, bytes.data() + 16, sizeof(CacheIdentity))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = scratch_path("book.npy.digests");
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  write_scratch(path, bytes);
  const StoredDigests stored = read_digests(path);
  check(stored, bytes);
  if (stored.cache && !stored.damaged) {
    write_digests(path, stored.digests, *stored.cache);
    if (read_whole_file(path + ".tmp") != bytes) std::abort();
  }
  return 0;
}
