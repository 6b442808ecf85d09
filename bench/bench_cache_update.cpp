// An edit of one passage of a large book: a cache of 100,000 x 1024 vectors (820 MB, made by the
// benchmark with its digests), one passage changed, and the cache brought up to date with a
// stand-in embedder in this process. Reports the peak resident memory of the update (what it adds
// to the memory held before it) and how long it took. Needs about 1.7 GB of disk in /tmp.
// Run: build/bench/bench_cache_update [rows]

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/vector_cache.hpp"
#include "corpus/file_io.hpp"
#include "corpus/npy.hpp"
#include "corpus/passage_digests.hpp"
#include "support/embed_stand_in.hpp"
#include "support/resident_memory.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr std::size_t WIDTH = 1024;

// Writes the cache of texts row by row, so that making it holds no more than a batch of rows.
void write_cache(const std::string& path, const std::vector<std::string>& texts) {
  const std::string header = npy_header(texts.size(), WIDTH);
  const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.fd < 0) throw_file_error("cannot create", path, errno);
  write_all(file.fd, header.data(), header.size(), 0, path);
  const std::size_t row_bytes = WIDTH * sizeof(double);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::vector<double> row = stand_in_vector(texts[i], WIDTH);
    write_all(file.fd, row.data(), row_bytes, header.size() + i * row_bytes, path);
  }
  sync_file(file.fd, path);
}

DocumentEmbedder stand_in_embedder() {
  return DocumentEmbedder{".npy", [](DocumentJob& job) {
                            job.batch_done.resize(batch_count(job.texts.size()));
                            for (std::size_t b = 0; b < job.batch_done.size(); ++b) {
                              if (job.batch_done[b]) continue;
                              const std::size_t first = b * MAX_TEXTS_PER_REQUEST;
                              const std::size_t n =
                                  std::min(MAX_TEXTS_PER_REQUEST, job.texts.size() - first);
                              std::vector<double> rows;
                              for (std::size_t i = first; i < first + n; ++i) {
                                const auto v = stand_in_vector(std::string(job.texts[i]), WIDTH);
                                rows.insert(rows.end(), v.begin(), v.end());
                              }
                              job.sink(first, rows, WIDTH);
                            }
                          }};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 100'000;
  TempDir dir;
  std::filesystem::current_path(dir.path);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < rows; ++i) {
    texts.push_back("קטע " + std::to_string(i) + " ומה שנאמר בו על ברכות ותפילה");
  }
  write_cache("gemara.npy", texts);
  PassageList passages;
  for (const auto& t : texts) passages.items.emplace_back(t);
  write_digests("gemara.npy.digests", passage_digests(passages.items),
                cache_identity(read_npy("gemara.npy")));
  std::filesystem::rename("gemara.npy.digests.tmp", "gemara.npy.digests");

  texts[rows / 2] += " נערך";
  passages.items[rows / 2] = texts[rows / 2];
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const long before_kib = resident_kib(::getpid());
  const auto started = std::chrono::steady_clock::now();
  const Matrix m = load_or_create_embeddings("gemara", passages, stand_in_embedder());
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long peak_kib = peak_resident_kib(::getpid());
  std::printf(
      "one passage of %zu (x %zu, cache %.0f MB) edited: updated in %.2f s; resident %.0f MB "
      "before, peak %.0f MB during the update (+%.0f MB)\n",
      m.rows, WIDTH, static_cast<double>(rows * WIDTH * 8) / 1e6, took,
      static_cast<double>(before_kib) / 1e3, static_cast<double>(peak_kib) / 1e3,
      static_cast<double>(peak_kib - before_kib) / 1e3);
  std::filesystem::current_path("/");
  return 0;
}
