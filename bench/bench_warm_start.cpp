// Warm start: five books of 100,000 passages with caches of 100,000 x 1024 (about 4 GB), made by
// the benchmark. Reports how soon after launch the port accepts connections (page cache warm),
// and the resident memory after start-up against cache bytes + 2 x corpus bytes + 100 MB.
// Run: build/bench/bench_warm_start [rows]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_books.hpp"
#include "support/mekorot_run.hpp"
#include "support/resident_memory.hpp"

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 100'000;
  MekorotRun run;
  const BenchBooks made = make_bench_books(run.work.path, rows);
  const double cache_bytes = static_cast<double>(made.cache_bytes);
  const double corpus_bytes = static_cast<double>(made.corpus_bytes);

  const double budget_mb =
      (static_cast<double>(cache_bytes) + 2.0 * static_cast<double>(corpus_bytes)) / 1e6 + 100;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    run.start();
    if (!run.wait_listening(std::chrono::seconds(120))) {
      std::printf("the program did not start: %s\n", run.err().c_str());
      return 1;
    }
    const double ready =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double rss_at_port = static_cast<double>(resident_kib(run.process->pid)) / 1e3;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double rss_later = static_cast<double>(resident_kib(run.process->pid)) / 1e3;
    run.process->stop();
    std::printf(
        "run %d: port accepts %.3f s after launch (goal <= 1 s warm); resident %.0f MB at "
        "the port, %.0f MB 5 s later (budget %.0f MB)\n",
        attempt, ready, rss_at_port, rss_later, budget_mb);
  }
  return 0;
}
