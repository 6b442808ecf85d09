/*
 * Computes one hash for each passage and keeps them in a small file beside the identity of the
 * vector cache they belong to. write_digests lays down a magic, a count, the identity and the
 * digests as raw memory; read_digests also takes the older form without the identity, and reports
 * a file that does not add up as damaged instead of throwing.
 */
#include "corpus/passage_digests.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corpus/content_hash.hpp"
#include "corpus/file_io.hpp"

namespace {

// The first format named no cache; the second names the cache after the count.
constexpr char MAGIC_1[8] = {'M', 'K', 'D', 'I', 'G', 'S', 'T', '1'};
constexpr char MAGIC_2[8] = {'M', 'K', 'D', 'I', 'G', 'S', 'T', '2'};
static_assert(sizeof(CacheIdentity) == 32);

}  // namespace

std::vector<std::uint64_t> passage_digests(std::span<const std::string_view> passages) {
  std::vector<std::uint64_t> digests;
  digests.reserve(passages.size());
  for (const auto passage : passages) {
    // A fresh hash each time makes a digest depend on its passage alone, not on its place or
    // neighbours; equal passages get equal digests.
    ContentHash h;
    h.add(passage);
    digests.push_back(h.digest());
  }
  return digests;
}

CacheIdentity cache_identity(const Matrix& cache) {
  // The size and times come from the stamp taken at opening, while sampled_digest reads the file
  // now and may throw.
  return {static_cast<std::uint64_t>(cache.stamp.size), cache.stamp.changed_s,
          cache.stamp.changed_ns, sampled_digest(cache)};
}

StoredDigests read_digests(const std::string& path) {
  StoredDigests stored;
  const FileDescriptor file(open_without_waiting(path));
  if (file.fd < 0) {
    if (errno == ENOENT) return stored;
    throw_file_error("cannot open", path, errno);
  }
  stored.present = true;
  const auto size = static_cast<std::size_t>(regular_file_size(file.fd, path));
  char head[16 + sizeof(CacheIdentity)];
  const bool first = size >= 16 && read_all(file.fd, head, 16, 0) && !std::memcmp(head, MAGIC_1, 8);
  const bool second = !first && size >= sizeof head && read_all(file.fd, head, sizeof head, 0) &&
                      !std::memcmp(head, MAGIC_2, 8);
  const std::size_t head_size = first ? 16 : sizeof head;
  // Compared below with the count the size implies, not multiplied by 8, which a damaged count
  // could overflow. In the second format 1000 digests make 48 + 8000 bytes, and (8048 - 48) / 8 =
  // 1000.
  std::uint64_t count = 0;
  std::memcpy(&count, head + 8, 8);
  // A count that the file's size holds, with no hole in it: those are zeros no digests were.
  if ((!first && !second) || (size - head_size) % 8 != 0 || count != (size - head_size) / 8 ||
      has_hole(file.fd, size)) {
    stored.damaged = true;
    return stored;
  }
  if (second) std::memcpy(&stored.cache.emplace(), head + 16, sizeof(CacheIdentity));
  stored.digests.resize(count);
  stored.damaged = !read_all(file.fd, stored.digests.data(), count * 8, head_size);
  // A failed read may have filled part of the vector, so none of it is kept.
  if (stored.damaged) stored.digests.clear();
  return stored;
}

void write_digests(const std::string& path, std::span<const std::uint64_t> digests,
                   const CacheIdentity& cache) {
  const std::uint64_t count = digests.size();
  std::string bytes(MAGIC_2, sizeof MAGIC_2);
  bytes.append(reinterpret_cast<const char*>(&count), 8);
  bytes.append(reinterpret_cast<const char*>(&cache), sizeof cache);
  bytes.append(reinterpret_cast<const char*>(digests.data()), digests.size_bytes());
  // Only the .tmp name is written here; moving it to path is left to the caller.
  write_file_flushed(path + ".tmp", bytes);
}
