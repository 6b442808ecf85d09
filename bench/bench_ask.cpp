// An /ask end to end against five books of 100,000 x 1024 and an instant local stand-in for the
// service, side by side with the memory floor (the matrices' bytes over the read bandwidth
// measured in the same run) and with numpy doing the same computation on the same files. The
// asks are timed once the program's compact copies are made; then its resident memory, and how
// many rows a question scores again exactly on these books.
// Run: build/bench/bench_ask [rows]   (writes about 4 GB to the temporary folder)

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ask_timing.hpp"
#include "bench_books.hpp"
#include "read_bandwidth.hpp"
#include "retrieval/compact_rows.hpp"
#include "support/embed_stand_in.hpp"
#include "support/mekorot_run.hpp"
#include "support/npy_in_memory.hpp"
#include "support/resident_memory.hpp"

namespace {

double numpy_seconds(const std::filesystem::path& folder) {
  const std::string script =
      "import numpy as np, time, sys\n"
      "d = sys.argv[1]\n"
      "Ms = [np.load(d + '/' + b + '.npy', mmap_mode='r') for b in "
      "['rashi', 'shulchan_aruch', 'rambam', 'gemara', 'tosafot']]\n"
      "q = np.random.default_rng(1).standard_normal(Ms[0].shape[1])\n"
      "best = 1e9\n"
      "for _ in range(3):\n"
      "    t = time.perf_counter()\n"
      "    for M in Ms:\n"
      "        s = (M @ q) / (np.linalg.norm(M, axis=1) * np.linalg.norm(q))\n"
      "        top = np.argsort(s)[-2:][::-1]\n"
      "    best = min(best, time.perf_counter() - t)\n"
      "print(best)\n";
  write_file(folder / "numpy_bench.py", script);
  const std::string cmd = "env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE /usr/bin/python3 " +
                          (folder / "numpy_bench.py").string() + " " + folder.string() + " > " +
                          (folder / "numpy.out").string();
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::stod(read_file(folder / "numpy.out"));
}

// Rows scored again exactly per question, for 200 questions of random values as the stand-in
// gives, at 2 rows a book (all books) and 3 (one book); and how long the copy takes to make.
void report_rescored(const Matrix& book) {
  const auto started = Clock::now();
  auto exact = std::make_shared<const Matrix>(book);
  const CompactRows compact = make_compact_rows(exact).value();
  const double making = seconds_since(started);
  std::uint64_t h = 1;
  for (const std::size_t k : {2, 3}) {
    std::vector<double> counts;
    for (int i = 0; i < 200; ++i) {
      std::vector<double> q(book.width);
      for (auto& x : q) {
        h = h * 6364136223846793005ull + 1442695040888963407ull;
        x = static_cast<double>(h >> 11) / 9007199254740992.0 - 0.5;
      }
      counts.push_back(static_cast<double>(compact_top_rows(compact, book.rows, q, k).rescored));
    }
    std::printf("rows scored again of %zu, k = %zu: median %.0f, max %.0f\n", book.rows, k,
                median(counts), *std::max_element(counts.begin(), counts.end()));
  }
  std::printf("making one book's compact copy: %.2f s\n", making);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 100'000;
  MekorotRun run;
  const BenchBooks made = make_bench_books(run.work.path, rows);
  EmbedStandIn service;
  service.width = 1024;
  run.base_url = service.base_url();
  run.key = service.key;
  run.start();
  if (!run.wait_listening(std::chrono::seconds(120))) {
    std::printf("the program did not start: %s\n", run.err().c_str());
    return 1;
  }
  // The background pass makes the compact copies book by book (about a second for each 100,000
  // rows here), reading each cache and giving its pages back: done when resident memory has held
  // still for 4 s.
  const long resident = wait_resident_still(run.process->pid);

  std::vector<Matrix> matrices;
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    matrices.push_back(npy_in_memory((run.work / (std::string(key) + ".npy")).string()));
  }
  const std::size_t threads = std::thread::hardware_concurrency();
  // Rounds of floor, all-books asks and single-book asks, one after another, so that each ratio
  // compares times taken moments apart: this machine's bandwidth drifts by half between runs.
  const auto client_ptr = ask_client();
  httplib::Client& client = *client_ptr;
  std::vector<double> floors, all_times, all_ratios, all_best_ratios, one_times, one_ratios;
  for (int round = 0; round < 9; ++round) {
    const double floor_all = read_seconds(matrices, threads, 2);
    std::vector<double> all, one;
    for (int i = 0; i < 3; ++i) all.push_back(ask_once(client, ask_body("")));
    for (const auto& [key, file, he_name] : BOOK_FILES)
      one.push_back(ask_once(client, ask_body(std::string(key))));
    floors.push_back(floor_all);
    all_times.push_back(median(all));
    all_ratios.push_back(median(all) / floor_all);
    all_best_ratios.push_back(*std::min_element(all.begin(), all.end()) / floor_all);
    one_times.push_back(median(one));
    one_ratios.push_back(median(one) / (floor_all / 5));
  }
  const double read_all = median(floors);
  const double bandwidth = static_cast<double>(made.cache_bytes) / read_all;
  const double floor_one = read_all / 5;
  const double all_books = median(all_times);
  const double one_book = median(one_times);
  const double numpy = numpy_seconds(run.work.path);

  // Throughput: 8 clients asking all books at once.
  std::atomic<int> done{0};
  const auto started = Clock::now();
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&] {
        httplib::Client client("127.0.0.1", 5000);
        client.set_tcp_nodelay(true);
        for (int i = 0; i < 6; ++i) {
          const auto res = client.Post("/ask", R"({"question": "שאלה"})", "application/json");
          if (res && res->status == 200) ++done;
        }
      });
    }
  }
  const double rate = done / seconds_since(started);
  const long resident_after_asks = resident_kib(run.process->pid);
  run.process->stop();

  std::printf(
      "read bandwidth, %zu threads: %.1f GB/s; floor: all books %.1f ms, one book %.1f ms\n",
      threads, bandwidth / 1e9, read_all * 1e3, floor_one * 1e3);
  auto range = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::to_string(v.front()).substr(0, 4) + "-" + std::to_string(v.back()).substr(0, 4);
  };
  std::printf("all-books /ask: %.1f ms; per round %.2f x floor (median; rounds %s; goal <= 0.35)\n",
              all_books * 1e3, median(all_ratios), range(all_ratios).c_str());
  // The floor is the best of two reads; the best of the round's three asks is its like.
  std::printf("all-books /ask, best of its round: %.2f x floor (median; rounds %s)\n",
              median(all_best_ratios), range(all_best_ratios).c_str());
  std::printf(
      "single-book /ask (median over the books): %.1f ms; per round %.2f x floor (median; "
      "rounds %s; goal <= 0.4)\n",
      one_book * 1e3, median(one_ratios), range(one_ratios).c_str());
  if (numpy > 0) {
    std::printf("numpy, same five books: %.1f ms; all-books /ask = %.3f x numpy (goal <= 0.1)\n",
                numpy * 1e3, all_books / numpy);
  } else {
    std::printf("numpy: not run\n");
  }
  std::printf("8 concurrent clients, all-books asks: %.1f requests/s (%d answered)\n", rate,
              done.load());
  const double budget = 0.3 * static_cast<double>(made.cache_bytes) +
                        2.0 * static_cast<double>(made.corpus_bytes) + 100e6;
  std::printf(
      "resident after warm-up: %.0f MB; caches %.0f MB, corpus %.0f MB; goal <= 0.3 x caches + 2 "
      "x corpus + 100 MB = %.0f MB\n",
      static_cast<double>(resident) * 1024 / 1e6, static_cast<double>(made.cache_bytes) / 1e6,
      static_cast<double>(made.corpus_bytes) / 1e6, budget / 1e6);
  std::printf("resident after all the asks: %.0f MB\n",
              static_cast<double>(resident_after_asks) * 1024 / 1e6);
  report_rescored(matrices.front());
  return 0;
}
