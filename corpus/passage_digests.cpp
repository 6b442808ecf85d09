#include "corpus/passage_digests.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corpus/content_hash.hpp"
#include "corpus/file_io.hpp"

namespace {

constexpr char MAGIC[8] = {'M', 'K', 'D', 'I', 'G', 'S', 'T', '1'};

}  // namespace

std::vector<std::uint64_t> passage_digests(std::span<const std::string_view> passages) {
  std::vector<std::uint64_t> digests;
  digests.reserve(passages.size());
  for (const auto passage : passages) {
    ContentHash h;
    h.add(passage);
    digests.push_back(h.digest());
  }
  return digests;
}

StoredDigests read_digests(const std::string& path) {
  StoredDigests stored;
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) {
    if (errno == ENOENT) return stored;
    throw_file_error("cannot open", path, errno);
  }
  stored.present = true;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw_file_error("cannot read", path, errno);
  const auto size = static_cast<std::size_t>(st.st_size);
  char head[16];
  std::uint64_t count = 0;
  stored.damaged = size < sizeof head || (size - sizeof head) % 8 != 0 ||
                   !read_all(file.fd, head, sizeof head, 0) ||
                   std::memcmp(head, MAGIC, sizeof MAGIC) != 0;
  if (!stored.damaged) std::memcpy(&count, head + 8, 8);
  if (stored.damaged || count != (size - sizeof head) / 8) {
    stored.damaged = true;
    return stored;
  }
  stored.digests.resize(count);
  stored.damaged = !read_all(file.fd, stored.digests.data(), count * 8, sizeof head);
  if (stored.damaged) stored.digests.clear();
  return stored;
}

void write_digests(const std::string& path, std::span<const std::uint64_t> digests) {
  const std::uint64_t count = digests.size();
  std::string bytes(MAGIC, sizeof MAGIC);
  bytes.append(reinterpret_cast<const char*>(&count), 8);
  bytes.append(reinterpret_cast<const char*>(digests.data()), digests.size_bytes());
  write_file_flushed(path + ".tmp", bytes);
}
