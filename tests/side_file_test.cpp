#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "corpus/commit_journal.hpp"
#include "corpus/npy.hpp"
#include "corpus/passage_digests.hpp"
#include "corpus/passage_refs.hpp"
#include "retrieval/compact_file.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr off_t HUGE_SIZE = off_t{64} << 30;

// What a reader did: its error, or what it made of the file.
struct Outcome {
  std::string error;  // empty when it did not throw
  std::string result;
};

// Runs read, which must not wait on the FIFO that may stand at fifo: when it has not ended in
// time, a writer is opened there to let it go, and the outcome says so.
Outcome bounded(const std::string& fifo, const std::function<std::string()>& read) {
  auto done = std::async(std::launch::async, [&]() -> Outcome {
    try {
      return {"", read()};
    } catch (const std::exception& e) {
      return {e.what(), ""};
    }
  });
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return done.get();
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  done.wait();
  if (writer >= 0) ::close(writer);
  return {"waited on the FIFO", ""};
}

std::string digests_outcome(const StoredDigests& d) {
  return d.damaged ? "damaged" : std::to_string(d.digests.size()) + " digests";
}

// A cache of rows beside which the side files stand.
std::shared_ptr<const Matrix> a_cache(const std::string& path) {
  static const std::vector<double> rows(4 * 8, 0.5);
  write_npy(path, rows_in_memory(4, 8, rows.data()));
  return std::make_shared<const Matrix>(read_npy(path));
}

// Digests of a valid header whose count the file's size holds, as 64 GB of a hole.
bool huge_digests(const std::string& path) {
  write_digests(path, std::vector<std::uint64_t>{1, 2, 3}, CacheIdentity{});
  if (::rename((path + ".tmp").c_str(), path.c_str()) != 0) return false;
  if (::truncate(path.c_str(), HUGE_SIZE) != 0) return false;
  const std::uint64_t count = (HUGE_SIZE - 48) / 8;
  const int fd = ::open(path.c_str(), O_WRONLY);
  const bool written = fd >= 0 && ::pwrite(fd, &count, 8, 8) == 8;
  if (fd >= 0) ::close(fd);
  return written;
}

bool huge_file(const std::string& path) {
  write_file(path, "");
  return ::truncate(path.c_str(), HUGE_SIZE) == 0;
}

bool fifo(const std::string& path) { return ::mkfifo(path.c_str(), 0644) == 0; }
bool folder(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; }

// Each side file read at a start, with what stands in its place: a FIFO is not waited on, a folder
// is refused as a text is (or, for a copy made again when missing, not used), and a file of 64 GB
// of nothing is not read into memory.
TEST(SideFiles, WhatStandsInTheirPlaceIsNeitherWaitedOnNorReadWhole) {
  const std::vector<std::string_view> passages = {"א", "ב"};
  struct Case {
    const char* name;
    const char* file;  // beside the cache
    std::function<bool(const std::string&)> put;
    std::function<std::string(const std::string& cache)> read;
    const char* expected;    // the error it throws, or what it read
    bool in_folder = false;  // file is a name in the folder, not an ending of the cache's name
  };
  const auto digests = [](const std::string& cache) {
    return digests_outcome(read_digests(cache + ".digests"));
  };
  const auto npy = [](const std::string& cache) {
    return std::to_string(read_npy(cache + ".other.npy").rows) + " rows";
  };
  const auto compact = [](const std::string& cache) {
    return read_compact_file(a_cache(cache)) ? "a copy" : "no copy";
  };
  const auto refs = [&](const std::string& cache) {
    return std::to_string(load_passage_refs(cache + ".refs", passages).canonical.size()) +
           " places";
  };
  // The journal of an interrupted import, read by every start before the books.
  const auto journal = [](const std::string& cache) {
    return finish_interrupted_commit(std::filesystem::path(cache).parent_path().string())
               ? "finished"
               : "none";
  };
  const std::vector<Case> cases = {
      {"journal: a FIFO", ".mekorot-import.journal", fifo, journal, "not a regular file", true},
      {"journal: a folder", ".mekorot-import.journal", folder, journal, "Is a directory", true},
      {"digests: a FIFO", ".digests", fifo, digests, "it is not a regular file"},
      {"digests: a folder", ".digests", folder, digests, "Is a directory"},
      {"digests: 64 GB counted", ".digests", huge_digests, digests, "damaged"},
      {"vectors: a FIFO", ".other.npy", fifo, npy, "(not a regular file); delete it to rebuild"},
      {"compact copy: a FIFO", ".compact", fifo, compact, "no copy"},
      {"compact copy: a folder", ".compact", folder, compact, "no copy"},
      {"places: a FIFO", ".refs", fifo, refs, "it is not a regular file"},
      {"places: 64 GB", ".refs", huge_file, refs, "0 places"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::string cache = (dir / "book.npy").string();
    a_cache(cache);
    const std::string at = c.in_folder ? (dir / c.file).string() : cache + c.file;
    if (!c.put(at)) {
      std::cerr << "cannot make " << c.name << " here: not tried\n";
      continue;
    }
    const Outcome out = bounded(at, [&] { return c.read(cache); });
    const std::string& said = out.error.empty() ? out.result : out.error;
    EXPECT_NE(said.find(c.expected), std::string::npos) << said;
    if (!out.error.empty()) {
      EXPECT_NE(out.error.find(at), std::string::npos) << out.error;
    }
  }
}

}  // namespace
