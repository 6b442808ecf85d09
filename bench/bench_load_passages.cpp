// Passage loading from a ~200 MB corpus made of the shared sample texts repeated.
// Run: build/bench/bench_load_passages [--benchmark_...]; set MEKOROT_SHARED_DIR to move the
// shared folder. Skips (exit 0) when the shared texts are absent.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "corpus/passages.hpp"
#include "corpus/text_file.hpp"
#include "text/utf8.hpp"

namespace {

namespace fs = std::filesystem;
std::string corpus_path;
std::size_t corpus_bytes = 0;

std::string shared_dir() {
  const char* env = std::getenv("MEKOROT_SHARED_DIR");
  return env ? env : MEKOROT_SHARED_DIR;
}

bool make_corpus(const fs::path& out_file, std::size_t target) {
  std::string one;
  for (const char* name :
       {"rashi.txt", "shulchan_aruch.txt", "rambam.txt", "gemara.txt", "tosafot.txt"}) {
    std::ifstream in(fs::path(shared_dir()) / "corpus" / name, std::ios::binary);
    if (!in) return false;
    std::stringstream buffer;
    buffer << in.rdbuf();
    one += buffer.str() + "\n\n";
  }
  std::ofstream out(out_file, std::ios::binary);
  while (corpus_bytes < target) {
    out << one;
    corpus_bytes += one.size();
  }
  return static_cast<bool>(out);
}

void BM_LoadCorpus(benchmark::State& state) {
  std::size_t passages = 0;
  for (auto _ : state) {
    auto p = load_corpus(corpus_path);
    passages = p.size();
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus_bytes));
  state.counters["passages"] = static_cast<double>(passages);
}

// The parts of the above alone, to see where the time goes.
void BM_ReadAndValidate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_utf8_file(corpus_path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus_bytes));
}

void BM_SplitInMemory(benchmark::State& state) {
  const TextBuffer text = read_utf8_file(corpus_path);
  for (auto _ : state) benchmark::DoNotOptimize(split_passages(text.view()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus_bytes));
}

BENCHMARK(BM_LoadCorpus)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadAndValidate)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SplitInMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Baseline: the same split in Python (read as UTF-8, split at LF LF, strip, drop empties).
void python_baseline() {
  const std::string cmd =
      "/usr/bin/python3 -c \"import time,sys\n"
      "t=time.perf_counter()\n"
      "p=[s.strip() for s in open(sys.argv[1],encoding='utf-8').read().split('\\n\\n')]\n"
      "p=[s for s in p if s]\n"
      "d=time.perf_counter()-t\n"
      "print(f'python baseline: {len(p)} passages, {d*1000:.0f} ms, "
      "{" +
      std::to_string(corpus_bytes) + "/d/1e6:.0f} MB/s')\" " + corpus_path;
  if (std::system(cmd.c_str()) != 0) std::cout << "python baseline: not run\n";
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::temp_directory_path() / "mekorot-bench-passages";
  fs::create_directories(dir);
  corpus_path = (dir / "corpus.txt").string();
  if (!make_corpus(corpus_path, 200u << 20)) {
    std::cout << "skipped: the shared corpus is not at " << shared_dir() << "/corpus\n";
    fs::remove_all(dir);
    return 0;
  }
  {  // The program loads each book once, into memory the process has never touched.
    const auto started = std::chrono::steady_clock::now();
    const auto passages = load_corpus(corpus_path);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("first load in a fresh process: %zu passages, %.0f ms, %.0f MB/s\n",
                passages.size(), s * 1e3, static_cast<double>(corpus_bytes) / s / 1e6);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  python_baseline();
  fs::remove_all(dir);
  return 0;
}
