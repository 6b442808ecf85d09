#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

// A local stand-in for the export's storage on an ephemeral loopback port: it serves the files of
// a folder by path, records each request, and lets a test answer a path otherwise (a status, or
// a connection dropped mid-body) by how often it was asked for.
struct ExportStandIn {
  struct Fault {
    int status = 0;  // 0: serve the file
    bool drop_connection = false;
    std::string body;      // with status 200: this in place of the file
    bool endless = false;  // with status 200: a body that never ends
    bool gzip = false;     // the body is sent as gzip-encoded
  };
  std::filesystem::path root;
  std::function<std::optional<Fault>(const std::string& path, int times_asked)> fault;

  std::mutex mutex;
  std::vector<std::string> requests;
  httplib::Server server;
  int port = 0;
  std::thread thread;

  explicit ExportStandIn(std::filesystem::path folder) : root(std::move(folder)) {
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      int times = 0;
      {
        const std::lock_guard lock(mutex);
        requests.push_back(req.path);
        for (const auto& r : requests) times += r == req.path;
      }
      if (fault) {
        if (const auto f = fault(req.path, times)) return answer_fault(*f, res);
      }
      const auto file = root / req.path.substr(1);
      if (req.path.find("..") != std::string::npos || !std::filesystem::is_regular_file(file)) {
        res.status = 404;
        return;
      }
      res.set_content(read_file(file), "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ExportStandIn() {
    server.stop();
    thread.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::vector<std::string> recorded() {
    const std::lock_guard lock(mutex);
    return requests;
  }

 private:
  static void answer_fault(const Fault& f, httplib::Response& res) {
    if (f.endless) {
      res.set_chunked_content_provider("application/json",
                                       [](std::size_t, httplib::DataSink& sink) {
                                         static const std::string chunk(64 << 10, ' ');
                                         return sink.write(chunk.data(), chunk.size());
                                       });
      return;
    }
    if (!f.body.empty()) {
      res.set_content(f.body, f.gzip ? "application/json" : "text/html");
      if (f.gzip) res.set_header("Content-Encoding", "gzip");
      return;
    }
    if (f.drop_connection) {
      res.set_content_provider(100000, "application/json",
                               [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write("{\"text\": [", 10);
                                 return false;  // closes the connection mid-body
                               });
      return;
    }
    res.status = f.status;
    res.set_content("{\"message\":\"stand-in fault\"}", "application/json");
  }
};
