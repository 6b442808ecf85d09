// Normal asks beside a crowd: 1,000 idle connections, then 400 connections that trickle a
// request a byte a second. Reports the median and slowest of 20 asks in each case, each ask on
// a connection of its own, for this build's program and for any other given (a baseline), run
// one after the other on the same books. An ask that gets no answer within 10 s has failed.
// Run: build/bench/bench_http_crowds [other-program ...]

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corpus/books.hpp"
#include "support/mekorot_run.hpp"
#include "support/raw_http.hpp"
#include "support/resident_memory.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Timing {
  double median_ms = 0, slowest_ms = 0;
  int failed = 0;
};

Timing time_asks(int count) {
  std::vector<double> ms;
  Timing out;
  for (int i = 0; i < count; ++i) {
    const auto started = Clock::now();
    httplib::Client client("127.0.0.1", 5000);
    client.set_connection_timeout(10, 0);
    client.set_read_timeout(10, 0);
    const auto res = client.Post("/ask", R"({"question": "ברכה ותפילה"})", "application/json");
    out.failed += !res || res->status != 200;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  std::sort(ms.begin(), ms.end());
  out.median_ms = ms[ms.size() / 2];
  out.slowest_ms = ms.back();
  return out;
}

std::vector<std::unique_ptr<RawConnection>> open_connections(int count) {
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < count; ++i) crowd.push_back(std::make_unique<RawConnection>());
  return crowd;
}

void report(const char* what, const Timing& t, long rss_kib) {
  std::printf("  %-34s median %8.1f ms, slowest %8.1f ms, %d of 20 failed; resident %ld MB\n", what,
              t.median_ms, t.slowest_ms, t.failed, rss_kib / 1024);
}

void measure(const std::string& program) {
  MekorotRun run;
  run.key = "";  // offline: nothing but the server is measured
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    std::string text;
    for (int i = 0; i < 2000; ++i) {
      text += std::string(key) + " קטע " + std::to_string(i) + "\nברכה ותפילה " +
              std::to_string(i % 13) + "\n\n";
    }
    write_file(run.work / std::string(file), text);
  }
  run.start({}, program);
  if (!run.wait_listening(std::chrono::seconds(60))) {
    std::printf("%s did not start: %s\n", program.c_str(), run.err().c_str());
    return;
  }
  std::printf("%s\n", program.c_str());
  report("alone:", time_asks(20), resident_kib(run.process->pid));
  {
    const auto idle = open_connections(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    report("beside 1,000 idle connections:", time_asks(20), resident_kib(run.process->pid));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  {
    const auto slow = open_connections(400);
    const std::string request = "POST /ask HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nX-Slow: ";
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      for (std::size_t i = 0; !stop; ++i) {
        for (const auto& c : slow) c->send(i < request.size() ? request.substr(i, 1) : "a");
        for (int t = 0; t < 10 && !stop; ++t)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    report("beside 400 trickling connections:", time_asks(20), resident_kib(run.process->pid));
    stop = true;
    trickle.join();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  measure(MEKOROT_BIN);
  for (int i = 1; i < argc; ++i) measure(argv[i]);
  return 0;
}
