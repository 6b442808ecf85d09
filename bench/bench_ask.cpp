// An /ask end to end against five books of 100,000 x 1024 and an instant local stand-in for the
// service, side by side with the memory floor (the matrices' bytes over the read bandwidth
// measured in the same run) and with numpy doing the same computation on the same files.
// Run: build/bench/bench_ask [rows]   (writes about 4 GB to the temporary folder)

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_books.hpp"
#include "read_bandwidth.hpp"
#include "support/embed_stand_in.hpp"
#include "support/mekorot_run.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Median seconds of one ask over `n` tries on one keep-alive connection.
double ask_seconds(const std::string& body, int n) {
  httplib::Client client("127.0.0.1", 5000);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    const auto started = Clock::now();
    const auto res = client.Post("/ask", body, "application/json");
    times.push_back(seconds_since(started));
    if (!res || res->status != 200) {
      std::printf("ask failed: %s\n",
                  res ? res->body.c_str() : httplib::to_string(res.error()).c_str());
      std::exit(1);
    }
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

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
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the background read of the caches

  std::vector<Matrix> matrices;
  for (const auto& [key, file] : BOOK_FILES) {
    matrices.push_back(read_npy((run.work / (std::string(key) + ".npy")).string()));
  }
  const std::size_t threads = std::thread::hardware_concurrency();
  const double read_all = read_seconds(matrices, threads, 5);
  const double bandwidth = static_cast<double>(made.cache_bytes) / read_all;
  const double floor_one = read_all / 5;

  const double all_books = ask_seconds(R"({"question": "מה מברכים על הפת"})", 15);
  std::vector<double> per_book;
  for (const auto& [key, file] : BOOK_FILES) {
    per_book.push_back(
        ask_seconds(R"({"question": "מה מברכים על הפת", "book": ")" + std::string(key) + "\"}", 9));
  }
  std::sort(per_book.begin(), per_book.end());
  const double one_book = per_book[per_book.size() / 2];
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
  run.process->stop();

  std::printf(
      "read bandwidth, %zu threads: %.1f GB/s; floor: all books %.1f ms, one book %.1f ms\n",
      threads, bandwidth / 1e9, read_all * 1e3, floor_one * 1e3);
  std::printf("all-books /ask: %.1f ms = %.2f x floor (goal <= 1.25)\n", all_books * 1e3,
              all_books / read_all);
  std::printf(
      "single-book /ask (median over the books): %.1f ms = %.2f x floor (goal <= 1.3); "
      "fastest book %.1f ms, slowest %.1f ms\n",
      one_book * 1e3, one_book / floor_one, per_book.front() * 1e3, per_book.back() * 1e3);
  if (numpy > 0) {
    std::printf("numpy, same five books: %.1f ms; all-books /ask = %.3f x numpy (goal <= 0.1)\n",
                numpy * 1e3, all_books / numpy);
  } else {
    std::printf("numpy: not run\n");
  }
  std::printf("8 concurrent clients, all-books asks: %.1f requests/s (%d answered)\n", rate,
              done.load());
  return 0;
}
