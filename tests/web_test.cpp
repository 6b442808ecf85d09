/*
 * Checks request handling at three depths: the verdict drawn from a request's head, a live server
 * on the loopback address, and the thread pool driven directly. The first compares status codes
 * and needs neither socket nor thread. The other two depend on order: the server's handler throws
 * on its first call and answers on the next, and the pool's single worker is held on a promise so
 * that later jobs have to queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <httplib.h>
#include <unistd.h>

#include <new>

#include "web/request_checks.hpp"
#include "web/server.hpp"
#include "web/worker_pool.hpp"

namespace {

using namespace std::chrono_literals;

const std::vector<Route> ROUTES = {
    {"/", {"GET", "HEAD"}, false, false, nullptr},
    {"/ask", {"POST"}, true, true, nullptr},
};

TEST(RequestChecks, TheHeadersSettleEveryRefusalBeforeTheBody) {
  struct Case {
    const char* name;
    std::string method, path;
    HeaderList headers;
    int status;  // 0: the body may be read
    // Small enough to pass; the last case overrides it with 16385, one byte over 16 << 10.
    std::size_t bytes = 100;
  };
  const HeaderList json_ask = {{"Host", "127.0.0.1:5000"}, {"Content-Length", "20"}};
  // Appends to a copy of the valid headers, so a repeated name stands beside the original: adding
  // Content-Length 20 gives two equal lengths, which still expect 400.
  auto with = [&](HeaderList extra) {
    HeaderList headers = json_ask;
    headers.insert(headers.end(), extra.begin(), extra.end());
    return headers;
  };
  // Limits are tried from both sides: 1048576 (1 << 20) passes and 1048577 gives 413. The 23-digit
  // length exceeds what 64 bits hold and must also give 413, not wrap round to a small number.
  const std::vector<Case> cases = {
      {"an ask", "POST", "/ask", json_ask, 0},
      {"the page on localhost", "GET", "/", {{"host", "localhost:5000"}}, 0},
      {"a chunked ask",
       "POST",
       "/ask",
       {{"Host", "127.0.0.1:5000"}, {"Transfer-Encoding", " Chunked "}},
       0},
      {"no host", "GET", "/", {}, 403},
      {"another host", "GET", "/", {{"Host", "127.0.0.1.nip.io:5000"}}, 403},
      {"another port", "GET", "/", {{"Host", "127.0.0.1:5001"}}, 403},
      {"two hosts", "GET", "/", {{"Host", "127.0.0.1:5000"}, {"Host", "evil.example"}}, 403},
      {"another path", "GET", "/ask/", {{"Host", "127.0.0.1:5000"}}, 404},
      {"another method", "PUT", "/ask", json_ask, 405},
      {"no length", "POST", "/ask", {{"Host", "127.0.0.1:5000"}}, 411},
      {"gzip", "POST", "/ask", with({{"Content-Encoding", "gzip"}}), 415},
      {"identity", "POST", "/ask", with({{"Content-Encoding", "identity"}}), 0},
      {"over 1 MiB",
       "POST",
       "/ask",
       {{"Host", "127.0.0.1:5000"}, {"Content-Length", "1048577"}},
       413},
      {"exactly 1 MiB",
       "POST",
       "/ask",
       {{"Host", "127.0.0.1:5000"}, {"Content-Length", "1048576"}},
       0},
      {"past 64 bits",
       "POST",
       "/ask",
       {{"Host", "127.0.0.1:5000"}, {"Content-Length", "99999999999999999999999"}},
       413},
      {"a signed length",
       "POST",
       "/ask",
       {{"Host", "127.0.0.1:5000"}, {"Content-Length", "+20"}},
       400},
      {"two lengths", "POST", "/ask", with({{"Content-Length", "20"}}), 400},
      {"a length and chunks", "POST", "/ask", with({{"Transfer-Encoding", "chunked"}}), 400},
      {"two codings",
       "POST",
       "/ask",
       {{"Host", "127.0.0.1:5000"},
        {"Transfer-Encoding", "chunked"},
        {"Transfer-Encoding", "chunked"}},
       400},
      {"a coding before chunks",
       "POST",
       "/ask",
       {{"Host", "127.0.0.1:5000"}, {"Transfer-Encoding", "gzip, chunked"}},
       501},
      // Header values are bytes: a UTF-8 sequence cut short at the end must be read safely.
      {"a cut UTF-8 coding",
       "POST",
       "/ask",
       {{"Host", "127.0.0.1:5000"}, {"Transfer-Encoding", "chunk\xee\xee"}},
       501},
      {"a cut UTF-8 encoding", "POST", "/ask", with({{"Content-Encoding", "\xf0"}}), 415},
      {"headers over 16 KB", "GET", "/", {{"Host", "127.0.0.1:5000"}}, 431, (16 << 10) + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refusal = refuse_by_head({c.method, c.path, c.headers, c.bytes}, ROUTES, 5000);
    // An empty refusal counts as 0, so one column covers both outcomes.
    EXPECT_EQ(refusal ? refusal->status : 0, c.status);
    if (refusal && refusal->status == 405) {
      EXPECT_EQ(header_value(refusal->headers, "allow"), "POST");
    }
  }
}

// A search that runs out of memory fails its request (500); the server goes on serving.
TEST(Server, AFailedAllocationFailsTheRequestNotTheServer) {
  // Gives a port from 20000 to 39999 that varies by process, so test processes running side by
  // side rarely collide.
  const int port = 20000 + ::getpid() % 20000;
  // Declared before the server because the handler holds a reference to it.
  std::atomic<int> asked{0};
  WebServer server =
      start_server("127.0.0.1", port,
                   {{"/ask", {"POST"}, true, true, [&](const HttpRequest&, HttpResponse& response) {
                       // The old value is compared: 0 throws on the first request, 1 lets the
                       // second through.
                       if (asked++ == 0) throw std::bad_alloc();
                       response.body = "{}";
                     }}});
  testing::internal::CaptureStderr();
  httplib::Client client("127.0.0.1", port);
  const auto failed = client.Post("/ask", "{}", "application/json");
  const auto served = client.Post("/ask", "{}", "application/json");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("POST /ask failed: std::bad_alloc"),
            std::string::npos);
  // A result without a response is false, so this must come before the dereferences below.
  ASSERT_TRUE(failed && served);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(served->status, 200);
  stop_server(server, 1s);
}

TEST(WorkerPool, StoppingAnswersTheWaitingJobsAndWaitsForTheRunningOne) {
  WorkerPool pool(1);
  std::promise<void> release;
  // A shared future can be copied into the job's closure; a plain future can only be moved.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0}, cancelled{0};
  std::promise<void> started;
  pool.enqueue([&, released](bool run) {
    started.set_value();
    // A cancelled call gets false and must not block here.
    if (run) released.wait();
    ++ran;
  });
  // Without this wait, stop could find the first job still queued and cancel it.
  started.get_future().wait();
  for (int i = 0; i < 3; ++i) pool.enqueue([&](bool run) { ++(run ? ran : cancelled); });
  EXPECT_FALSE(pool.stop(50ms));  // the first is still running
  EXPECT_EQ(cancelled, 3);
  pool.enqueue([&](bool run) { ++(run ? ran : cancelled); });  // after the stop: at once
  EXPECT_EQ(cancelled, 4);
  // Has to precede the second stop, which would otherwise wait on a job that cannot finish.
  release.set_value();
  EXPECT_TRUE(pool.stop(10s));
  EXPECT_EQ(ran, 1);
}

}  // namespace
