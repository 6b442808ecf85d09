/*
 * Puts one running server under two kinds of pressure: many keep-alive clients with refused
 * requests mixed in, and a hundred connections that send a byte at a time. The suite starts an
 * EmbedStandIn service and a MekorotRun once, and both tests talk to that same process on port
 * 5000, so what one test leaves in it carries over to the other. Answers collected one at a time
 * become the yardstick for those given under load.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "corpus/books.hpp"
#include "support/embed_stand_in.hpp"
#include "support/mekorot_run.hpp"
#include "support/raw_http.hpp"
#include "support/resident_memory.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The pointers are static because gtest makes a new fixture object for each test, while the
// process must last for the whole suite. The service is made first, since the run takes its
// address and key before start(), and is deleted after the run.
struct Load : testing::Test {
  static inline EmbedStandIn* service = nullptr;
  static inline MekorotRun* run = nullptr;

  static void SetUpTestSuite() {
    service = new EmbedStandIn;
    service->width = 64;
    run = new MekorotRun;
    for (const auto& [key, file, he_name] : BOOK_FILES) {
      std::string text;
      for (int i = 0; i < 200; ++i) {
        text += std::string(key) + " קטע " + std::to_string(i) + "\nברכה ותפילה " +
                std::to_string(i % 7) + "\nסוף\n\n";
      }
      write_file(run->work / std::string(file), text);
    }
    run->base_url = service->base_url();
    run->key = service->key;
    run->start();
    ASSERT_TRUE(run->wait_listening(120s)) << run->err();
  }
  static void TearDownTestSuite() {
    delete run;
    delete service;
  }
};

struct Ask {
  std::string body;
  httplib::Headers headers;
  int status;
};

// The good asks: questions over all books and over each one.
std::vector<Ask> good_asks() {
  std::vector<Ask> asks;
  // Questions 0 and 6 name no book and go over all of them; the others take entry q % 6 - 1, so
  // question 8 asks about BOOK_FILES[1].
  for (int q = 0; q < 12; ++q) {
    json body{{"question", "ברכה " + std::to_string(q)}};
    if (q % 6) body["book"] = std::string(BOOK_FILES[q % 6 - 1].key);
    asks.push_back({body.dump(), {}, 200});
  }
  return asks;
}

// In order: cut-off JSON, a question that is not a string, a book that is not a string, a body one
// byte over 1 MiB, and a well-formed ask under a foreign Host header. Under load only their status
// is compared.
const std::vector<Ask> BAD_ASKS = {
    {"{\"question\": \"ברכה", {}, 400},
    {R"({"question": ["ברכה"]})", {}, 400},
    {R"({"question": "ברכה", "book": {}})", {}, 400},
    {std::string((1 << 20) + 1, ' '), {}, 413},
    {R"({"question": "ברכה"})", {{"Host", "attacker.example:5000"}}, 403},
};

struct Outcome {
  std::size_t done = 0;
  std::vector<std::string> wrong;
  std::vector<double> latencies_ms;
};

TEST_F(Load, ManyKeepAliveClientsWithBadRequestsMixedIn) {
  const auto good = good_asks();
  // What a quiet server answers; under load every answer must be the same.
  std::vector<std::string> expected;
  {
    httplib::Client client("127.0.0.1", 5000);
    for (const auto& ask : good) {
      const auto res = client.Post("/ask", ask.body, "application/json");
      ASSERT_TRUE(res && res->status == 200) << (res ? res->body : httplib::to_string(res.error()));
      ASSERT_FALSE(json::parse(res->body)["sources"].empty()) << res->body;
      expected.push_back(res->body);
    }
  }
  constexpr int CLIENTS = 16, ASKS_EACH = 1250, WARM_UP = 100;
  std::atomic<int> warmed{0};
  long rss_after_warm_up = 0;
  // Sized before the threads start, so each client writes to its own element without a lock and no
  // element moves.
  std::vector<Outcome> outcomes(CLIENTS);
  auto client_run = [&](int c) {
    httplib::Client client("127.0.0.1", 5000);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    auto& out = outcomes[c];
    for (int i = 0; i < ASKS_EACH; ++i) {
      // Each increment of the atomic yields a different value, so only the client that brings it
      // to 16 takes the reading, once all clients have 100 asks behind them. The plain long is
      // read only after the joins.
      if (i == WARM_UP && ++warmed == CLIENTS) rss_after_warm_up = resident_kib(run->process->pid);
      const bool bad = i % 10 == 9;
      // Bad asks fall on i = 9, 19 and so on, where pick % 5 stays the same, so a client repeats
      // one bad ask: client 0 sends number 4 (9 % 5), client 1 number 1 (16 % 5). Together the 16
      // clients cover all five.
      const std::size_t pick = static_cast<std::size_t>(c * 7 + i);
      const Ask& ask = bad ? BAD_ASKS[pick % BAD_ASKS.size()] : good[pick % good.size()];
      const auto start = Clock::now();
      const auto res = client.Post("/ask", ask.headers, ask.body, "application/json");
      out.latencies_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      ++out.done;
      if (!res) {
        out.wrong.push_back("no answer: " + httplib::to_string(res.error()));
      } else if (res->status != ask.status) {
        out.wrong.push_back(std::to_string(res->status) + " for " + ask.body.substr(0, 60));
      } else if (!bad && res->body != expected[pick % good.size()]) {
        out.wrong.push_back("different answer: " + res->body.substr(0, 200));
      }
    }
  };
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < CLIENTS; ++c) clients.emplace_back(client_run, c);
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long rss_end = resident_kib(run->process->pid);

  std::vector<double> latencies;
  std::size_t done = 0, wrong = 0;
  for (const auto& out : outcomes) {
    done += out.done;
    wrong += out.wrong.size();
    latencies.insert(latencies.end(), out.latencies_ms.begin(), out.latencies_ms.end());
    for (std::size_t i = 0; i < out.wrong.size() && i < 3; ++i) ADD_FAILURE() << out.wrong[i];
  }
  std::sort(latencies.begin(), latencies.end());
  // Needs the sorted vector. The index is rounded down: with 20000 latencies, p 0.99 gives 0.99 *
  // 19999 = 19799.01, so element 19799.
  auto percentile = [&](double p) {
    return latencies[static_cast<std::size_t>(p * (latencies.size() - 1))];
  };
  std::printf(
      "load: %zu asks in %.1f s (%.0f/s), %zu wrong; latency ms p50 %.2f p99 %.2f max %.2f; "
      "resident KiB after warm-up %ld, at the end %ld\n",
      done, seconds, done / seconds, wrong, percentile(0.5), percentile(0.99), latencies.back(),
      rss_after_warm_up, rss_end);
  EXPECT_EQ(done, static_cast<std::size_t>(CLIENTS * ASKS_EACH));
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(run->process->running());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // they hold memory back
  EXPECT_LT(rss_end - rss_after_warm_up, 20 * 1024) << "resident memory grew";
#endif
  EXPECT_EQ(run->err().find(service->key), std::string::npos);
}

TEST_F(Load, TricklingConnectionsDoNotHoldUpOthers) {
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<RawConnection>());
    ASSERT_GE(slow.back()->fd, 0) << "connection " << i;
  }
  const std::string request = "POST /ask HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n";
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // Each connection gets one byte about once a second. The request has no blank line to end its
    // headers, and i wraps round after its 42 bytes, so it never becomes complete. The pause is
    // cut into 100 ms naps so that stop is noticed soon.
    for (std::size_t i = 0; !stop; ++i) {
      for (const auto& c : slow) c->send(request.substr(i % request.size(), 1));
      for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1500ms);  // every slow connection has been taken up by now
  // Each ask on a connection of its own, as a fresh client would.
  std::vector<std::string> wrong;
  double slowest_ms = 0;
  for (int i = 0; i < 20; ++i) {
    const auto started = Clock::now();
    httplib::Client client("127.0.0.1", 5000);
    client.set_read_timeout(3, 0);
    const auto res = client.Post("/ask", R"({"question": "ברכה"})", "application/json");
    if (!res || res->status != 200)
      wrong.push_back(res ? std::to_string(res->status) : httplib::to_string(res.error()));
    slowest_ms = std::max(
        slowest_ms, std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  // Must come before the join, which would otherwise wait for ever. An ASSERT between starting the
  // thread and joining it would return early, destroy a joinable thread and so terminate the test
  // program.
  stop = true;
  trickle.join();
  std::printf("beside 100 trickling connections: 20 asks, %zu failed, the slowest %.1f ms\n",
              wrong.size(), slowest_ms);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " asks failed, the first: " << wrong.front();
  EXPECT_TRUE(run->process->running());
}

}  // namespace
