#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

inline bool port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The built program run in a folder of its own, with a stand-in xdg-open first on PATH that
// logs each call (time and arguments) instead of opening a browser, unless the caller sets PATH.
struct MekorotRun {
  TempDir work;
  TempDir bin;
  std::unique_ptr<ChildProcess> process;

  std::filesystem::path browser_log() const { return bin / "browser.log"; }
  std::string out() const { return read_file(bin / "stdout"); }
  std::string err() const { return read_file(bin / "stderr"); }

  // Service settings for a run: the key and address of a stand-in (by default an address where
  // nothing listens, for runs that must not reach a service).
  std::string key = "test-key-0123456789abcdefghijklmnopqrstu";
  std::string base_url = "http://127.0.0.1:9";
  bool port_must_be_free = true;
  std::string browser_script;    // more shell lines for the stand-in xdg-open to run
  std::filesystem::path folder;  // where it runs, when not in work

  void start(EnvChanges env = {}, const std::string& program = MEKOROT_BIN) {
    // Another program on the port would answer in the program's place.
    for (int i = 0; i < 200 && port_must_be_free && port_accepts(5000); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (port_must_be_free && port_accepts(5000)) {
      throw std::runtime_error("port 5000 is taken by another program");
    }
    env.try_emplace("COHERE_API_KEY", key);
    env.try_emplace("COHERE_BASE_URL", base_url);
    env.try_emplace("NO_PROXY", "127.0.0.1,localhost");
    // A caller that sets PATH brings its own xdg-open, or none.
    if (!env.contains("PATH")) {
      write_file(bin / "xdg-open", "#!/bin/sh\necho \"$(date +%s.%N) $*\" >> '" +
                                       browser_log().string() + "'\n" + browser_script);
      ::chmod((bin / "xdg-open").c_str(), 0755);
      const char* path = std::getenv("PATH");
      env["PATH"] = bin.path.string() + ":" + (path ? path : "/usr/bin:/bin");
    }
    process = std::make_unique<ChildProcess>(std::vector<std::string>{program},
                                             (folder.empty() ? work.path : folder).string(), env,
                                             (bin / "stdout").string(), (bin / "stderr").string());
  }

  // Waits until the port accepts connections; false if the program ended or time ran out.
  bool wait_listening(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (port_accepts(5000)) return true;
      if (!process->running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Runs the program until it serves (true) or ends (false), then stops it.
  bool serve_once(std::chrono::milliseconds timeout) {
    start();
    const bool served = wait_listening(timeout);
    process->stop();
    return served;
  }

  ~MekorotRun() {
    if (process) process->stop();
  }
};
