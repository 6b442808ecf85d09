#pragma once

// Timing asks of a running program, for the whole-program benchmarks.

#include <httplib.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/resident_memory.hpp"

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A keep-alive client of the program. Without TCP_NODELAY an ask's headers and body, written
// apart, wait on the server's delayed acknowledgement: 40 ms an ask.
inline std::unique_ptr<httplib::Client> ask_client() {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", 5000);
  client->set_keep_alive(true);
  client->set_tcp_nodelay(true);
  return client;
}

// Seconds of one ask on a keep-alive connection; a failed ask ends the benchmark.
inline double ask_once(httplib::Client& client, const std::string& body) {
  const auto started = Clock::now();
  const auto res = client.Post("/ask", body, "application/json");
  const double seconds = seconds_since(started);
  if (!res || res->status != 200) {
    std::printf("ask failed: %s\n",
                res ? res->body.c_str() : httplib::to_string(res.error()).c_str());
    std::exit(1);
  }
  return seconds;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline std::string ask_body(const std::string& book) {
  nlohmann::json body{{"question", "מה מברכים על הפת"}};
  if (!book.empty()) body["book"] = book;
  return body.dump();
}

// Whether the process has a thread of that name.
inline bool has_thread(pid_t pid, const std::string& name) {
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

// Waits (at most 240 s) for the thread of that name to start and then to end.
inline void wait_thread_ended(pid_t pid, const std::string& name) {
  const auto started = Clock::now();
  while (!has_thread(pid, name) && seconds_since(started) < 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  while (has_thread(pid, name) && seconds_since(started) < 240) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Waits until the process's resident memory has held still (within 1%) for 4 s, at most 240 s,
// calling meanwhile between looks (as often as it returns); returns the resident KiB.
inline long wait_resident_still(pid_t pid, const std::function<void()>& meanwhile = {}) {
  long resident = resident_kib(pid);
  auto looked = Clock::now();
  const auto started = Clock::now();
  for (int still = 0; still < 8 && seconds_since(started) < 240;) {
    if (meanwhile) {
      meanwhile();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (seconds_since(looked) < 0.5) continue;
    looked = Clock::now();
    const long now = resident_kib(pid);
    still = std::abs(now - resident) < resident / 100 ? still + 1 : 0;
    resident = now;
  }
  return resident;
}
