// The first questions after start-up, with five books of 100,000 x 1024 and an instant local
// stand-in for the service:
//   - asks one after another from the moment the port opens, while the background pass makes the
//     compact copies (or reads them from the files an earlier start kept), against the exact
//     scan (today's kernel in this process, the same five matrices) and, given
//     MEKOROT_BASELINE_BIN, against an earlier build asked the same way;
//   - how soon after launch the copies are ready, made or read;
//   - the first ask of a fresh start made once the copies are done, against the compact floor:
//     a plain read of the five compact copies' bytes on both cores, measured around it.
// Run: [MEKOROT_BASELINE_BIN=path/to/mekorot] build/bench/bench_first_ask [rows]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/cache_warm_up.hpp"
#include "ask_timing.hpp"
#include "bench_books.hpp"
#include "read_bandwidth.hpp"
#include "retrieval/compact_rows.hpp"
#include "retrieval/ranking.hpp"
#include "support/embed_stand_in.hpp"
#include "support/mekorot_run.hpp"
#include "support/npy_in_memory.hpp"

namespace {

struct Floors {
  std::vector<Matrix> exact;          // the five caches, in memory
  std::vector<CompactRows> compact;   // their compact copies, made here as the program makes them
  std::vector<Matrix> compact_bytes;  // the copies' bytes, seen as doubles for the plain read
};

Floors make_floors(const std::filesystem::path& folder) {
  Floors f;
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    f.exact.push_back(npy_in_memory((folder / (std::string(key) + ".npy")).string()));
    f.compact.push_back(*make_compact_rows(std::make_shared<const Matrix>(f.exact.back())));
    const CompactRows& c = f.compact.back();
    f.compact_bytes.push_back(rows_in_memory(c.rows, c.width / sizeof(double),
                                             reinterpret_cast<const double*>(c.values.data())));
  }
  return f;
}

void remove_kept_copies(const std::filesystem::path& folder) {
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    std::filesystem::remove(folder / (std::string(key) + ".npy.compact"));
  }
}

// Seconds of the exact scan of the five matrices for the best 2 of each, best of 3.
double exact_scan_seconds(const Floors& f) {
  const std::vector<double> q(f.exact.front().row(1), f.exact.front().row(1) + 1024);
  double best = 1e300;
  for (int pass = 0; pass < 3; ++pass) {
    const auto started = Clock::now();
    for (const auto& m : f.exact) top_rows(m, m.rows, q, 2);
    best = std::min(best, seconds_since(started));
  }
  return best;
}

// All-books asks one after another from the moment the port opens until the background pass is
// done: until its thread ends (this build) or the program's memory holds still (an earlier one).
std::vector<double> asks_during_warm_up(MekorotRun& run, const std::string& program) {
  run.start({}, program);
  if (!run.wait_listening(std::chrono::seconds(120))) {
    std::printf("%s did not start: %s\n", program.c_str(), run.err().c_str());
    std::exit(1);
  }
  const auto client = ask_client();
  std::vector<double> times;
  const auto ask = [&] { times.push_back(ask_once(*client, ask_body(""))); };
  if (program == MEKOROT_BIN) {
    const auto started = Clock::now();
    ask();
    while (has_thread(run.process->pid, WARM_UP_THREAD) && seconds_since(started) < 240) ask();
  } else {
    wait_resident_still(run.process->pid, ask);
  }
  run.process->stop();
  return times;
}

void report_warm_up(const char* name, const std::vector<double>& times, double exact,
                    double floor) {
  const double worst = *std::max_element(times.begin(), times.end());
  std::printf(
      "%s, %zu asks from the port's opening until its copies are made: first %.1f ms = %.2f x "
      "the exact scan, median %.1f ms, slowest %.1f ms = %.2f x the exact scan (%.2f x the "
      "64-bit floor)\n",
      name, times.size(), times.front() * 1e3, times.front() / exact, median(times) * 1e3,
      worst * 1e3, worst / exact, worst / floor);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 100'000;
  MekorotRun run;
  make_bench_books(run.work.path, rows);
  EmbedStandIn service;
  service.width = 1024;
  run.base_url = service.base_url();
  run.key = service.key;
  const Floors floors = make_floors(run.work.path);
  const std::size_t threads = std::thread::hardware_concurrency();
  const double floor = read_seconds(floors.exact, threads, 2);
  const double exact = exact_scan_seconds(floors);
  std::printf("64-bit floor %.1f ms; exact scan of the five books here %.1f ms = %.2f x floor\n",
              floor * 1e3, exact * 1e3, exact / floor);

  // Before the copies are made: this build, and the earlier one if given, in turn; this build
  // with no copies kept from an earlier start, then with them.
  const char* baseline = std::getenv("MEKOROT_BASELINE_BIN");
  for (int round = 0; round < 2; ++round) {
    if (baseline) report_warm_up("baseline", asks_during_warm_up(run, baseline), exact, floor);
    remove_kept_copies(run.work.path);
    report_warm_up("this build, copies made", asks_during_warm_up(run, MEKOROT_BIN), exact, floor);
  }
  report_warm_up("this build, copies read from their files", asks_during_warm_up(run, MEKOROT_BIN),
                 exact, floor);

  // Once the copies are made: the first ask of a fresh start, then a few more. The first start
  // makes the copies, the others read them from the files it kept.
  for (int round = 0; round < 3; ++round) {
    if (round == 0) remove_kept_copies(run.work.path);
    const auto launched = Clock::now();
    run.start();
    if (!run.wait_listening(std::chrono::seconds(120))) return 1;
    wait_thread_ended(run.process->pid, WARM_UP_THREAD);
    std::printf("fresh start %d: copies %s %.2f s after launch\n", round + 1,
                round == 0 ? "made" : "read from their files", seconds_since(launched));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double compact_before = read_seconds(floors.compact_bytes, threads, 2);
    const auto client = ask_client();
    const double first = ask_once(*client, ask_body(""));
    std::vector<double> later;
    for (int i = 0; i < 5; ++i) later.push_back(ask_once(*client, ask_body("")));

    const double compact_after = read_seconds(floors.compact_bytes, threads, 2);
    run.process->stop();
    const double compact_floor = std::min(compact_before, compact_after);
    std::printf(
        "fresh start %d, copies ready: first ask %.1f ms = %.2f x the compact floor (%.1f ms; "
        "goal <= 2), the next five %.1f ms median = %.2f x\n",
        round + 1, first * 1e3, first / compact_floor, compact_floor * 1e3, median(later) * 1e3,
        median(later) / compact_floor);
  }
  return 0;
}
