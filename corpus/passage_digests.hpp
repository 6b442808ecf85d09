#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/matrix.hpp"

// A digest of each passage's text, in passage order: what a cache's rows were made from. Kept
// beside the cache as `{cache}.digests`, since the cache itself must stay a plain NPY file.
std::vector<std::uint64_t> passage_digests(std::span<const std::string_view> passages);

// The cache file a digests file describes: its size, modification time and sampled digest, which
// a rename or a copy that keeps times (cp -a, a backup restored) keeps, and a cache written again
// does not. Its inode and status-change time are left out: a rename changes the one, a copy the
// other.
struct CacheIdentity {
  std::uint64_t size = 0;
  std::int64_t modified_s = 0, modified_ns = 0;
  std::uint64_t sample = 0;
  bool operator==(const CacheIdentity&) const = default;
};

CacheIdentity cache_identity(const Matrix& cache);

// A digests file as read: absent, damaged (cut short, with a hole, or not of a known format: it
// is named, and never taken for the digests of an earlier version, which kept none), or its
// digests and the cache they name (none in files of the first format, which named none). A
// folder, FIFO or device in its place throws, naming it.
struct StoredDigests {
  bool present = false, damaged = false;
  std::vector<std::uint64_t> digests;
  std::optional<CacheIdentity> cache;
};

StoredDigests read_digests(const std::string& path);

// Writes the digests of the cache with that identity, flushed, to path.tmp, for the caller to
// rename or commit over path.
void write_digests(const std::string& path, std::span<const std::uint64_t> digests,
                   const CacheIdentity& cache);
