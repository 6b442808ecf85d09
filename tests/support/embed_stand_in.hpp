#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The vector the stand-in gives a text: values on a 1/1024 grid, so JSON carries them exactly.
inline std::vector<double> stand_in_vector(const std::string& text, std::size_t width) {
  std::uint64_t h = 1469598103934665603ull;
  for (const unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  std::vector<double> v(width);
  for (std::size_t j = 0; j < width; ++j) {
    h = h * 6364136223846793005ull + 1442695040888963407ull;
    v[j] = static_cast<double>(static_cast<int>((h >> 33) % 2049) - 1024) / 1024.0;
  }
  return v;
}

struct RecordedRequest {
  std::vector<std::string> texts;
  std::string input_type;
  std::string model;
  std::string truncate;
  std::string authorization;
  std::string user_agent;
  std::string accept;
  int concurrent = 0;  // requests in the stand-in when this one arrived, itself included
};

// What a fault hook answers instead of the normal reply.
struct FaultReply {
  int status = 200;
  std::string body;
  httplib::Headers headers;
  std::chrono::milliseconds delay{0};
  bool drop_connection = false;  // send part of the body, then close
};

// A local stand-in for the Embed service on an ephemeral loopback port: it checks requests as the
// real one does (Bearer key, 1 to 96 non-empty texts, model, input type), records them, and lets
// a test inject faults by request number.
struct EmbedStandIn {
  std::string key = "test-key-0123456789abcdefghijklmnopqrstu";
  std::size_t width = 16;
  std::chrono::milliseconds delay{0};
  bool by_type = false;
  std::function<std::optional<FaultReply>(int request_number, const RecordedRequest&)> fault;

  std::mutex mutex;
  std::vector<RecordedRequest> requests;
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  std::atomic<int> answered{0};

  httplib::Server server;
  int port = 0;
  std::thread thread;

  EmbedStandIn() {
    server.Post("/v1/embed",
                [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    server.set_tcp_nodelay(true);  // as a real service answers without Nagle's 40 ms wait
    // The program keeps connections to the service open; a pool of 8 would leave its ninth
    // waiting for an idle connection to time out.
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // The library listens with a backlog of 5; a burst of new connections would overflow it and
    // wait a second for the retried SYN, which is not the program's doing.
    int listening = -1;
    server.set_socket_options([&listening](socket_t sock) { listening = sock; });
    port = server.bind_to_any_port("127.0.0.1");
    server.set_socket_options([](socket_t) {});
    if (listening >= 0) ::listen(listening, SOMAXCONN);
    thread = std::thread([this] { server.listen_after_bind(); });
    // stop() before the loop runs would be lost and the join would hang.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~EmbedStandIn() {
    server.stop();
    thread.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::vector<RecordedRequest> recorded() {
    const std::lock_guard lock(mutex);
    return requests;
  }

 private:
  static void message(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(nlohmann::json{{"id", "stand-in"}, {"message", text}}.dump(),
                    "application/json");
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    const int now = ++in_flight;
    for (int seen = most_in_flight;
         now > seen && !most_in_flight.compare_exchange_weak(seen, now);) {
    }
    struct Leave {
      EmbedStandIn* s;
      ~Leave() { --s->in_flight; }
    } leave{this};

    RecordedRequest r;
    r.concurrent = now;
    r.authorization = req.get_header_value("Authorization");
    r.user_agent = req.get_header_value("User-Agent");
    r.accept = req.get_header_value("Accept");
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return message(res, 400, "invalid json syntax");
    if (body.contains("texts") && body["texts"].is_array()) {
      for (const auto& t : body["texts"])
        r.texts.push_back(t.is_string() ? t.get<std::string>() : "");
    }
    r.input_type = body.value("input_type", "");
    r.model = body.value("model", "");
    r.truncate = body.value("truncate", "");
    int number;
    {
      const std::lock_guard lock(mutex);
      requests.push_back(r);
      number = static_cast<int>(requests.size());
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (fault) {
      if (auto reply = fault(number, r)) return answer_fault(*reply, res);
    }
    if (r.authorization != "Bearer " + key) return message(res, 401, "invalid api token");
    if (r.texts.empty() || r.texts.size() > 96) {
      return message(res, 400,
                     "invalid request: total number of texts must be at most 96 - received " +
                         std::to_string(r.texts.size()));
    }
    for (const auto& t : r.texts) {
      if (t.empty()) return message(res, 400, "invalid request: inputs contains an empty string");
    }
    if (r.model != "embed-multilingual-v3.0") return message(res, 404, "model not found");
    if (r.input_type != "search_document" && r.input_type != "search_query") {
      return message(res, 400, "invalid request: valid input_type must be provided");
    }
    // With parameters the type is not one the server compresses: a stand-in that gzips each
    // megabyte answer would measure itself, not the client.
    res.set_content(vectors_json(r.texts), "application/json; charset=utf-8");
    ++answered;
  }

  std::string vectors_json(const std::vector<std::string>& texts) const {
    std::string list = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      list += i ? ",[" : "[";
      const auto v = stand_in_vector(texts[i], width);
      for (std::size_t j = 0; j < v.size(); ++j) {
        char number[32];
        const auto end = std::to_chars(number, number + sizeof number, v[j]).ptr;
        if (j) list += ',';
        list.append(number, end);
      }
      list += "]";
    }
    list += "]";
    const std::string embeddings = by_type ? "{\"float\":" + list + "}" : list;
    return "{\"id\":\"stand-in\",\"texts\":[],\"embeddings\":" + embeddings +
           ",\"meta\":{\"api_version\":{\"version\":\"1\"}},\"response_type\":\"" +
           (by_type ? "embeddings_by_type" : "embeddings_floats") + "\"}";
  }

  static void answer_fault(const FaultReply& reply, httplib::Response& res) {
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.drop_connection) {
      const std::string part = reply.body.substr(0, reply.body.size() / 2);
      res.set_content_provider(reply.body.size() + 1000, "application/json",
                               [part](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(part.data(), part.size());
                                 return false;  // closes the connection mid-body
                               });
      return;
    }
    res.set_content(reply.body, "application/json");
  }
};
