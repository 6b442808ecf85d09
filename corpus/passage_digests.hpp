#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A digest of each passage's text, in passage order: what a cache's rows were made from. Kept
// beside the cache as `{cache}.digests`, since the cache itself must stay a plain NPY file.
std::vector<std::uint64_t> passage_digests(std::span<const std::string_view> passages);

// A digests file as read: absent, damaged (cut short, or not of this format: it is named, and
// never taken for the digests of an earlier version, which kept none), or its digests.
struct StoredDigests {
  bool present = false, damaged = false;
  std::vector<std::uint64_t> digests;
};

StoredDigests read_digests(const std::string& path);

// Writes the digests, flushed, to path.tmp, for the caller to rename or commit over path.
void write_digests(const std::string& path, std::span<const std::uint64_t> digests);
