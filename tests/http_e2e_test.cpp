// Requests no HTTP client would send, written byte for byte to the running program: each case
// must get exactly its answers, in order, and leave the program answering normal asks.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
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

// The fixture's program listens here, and request() puts this in the Host header unless a case
// passes another host.
const std::string HOST = "127.0.0.1:5000";
// The word asked for stands in every passage SetUpTestSuite writes, so an ask that is answered has
// sources to show. The text is 23 bytes, as each Hebrew letter takes two in UTF-8.
const std::string ASK_BODY = R"({"question":"ברכה"})";

// Content-Length is added just for a body that is not empty, and nothing here checks the headers.
// A case that needs a missing, false or doubled length passes no body, writes its own length lines
// in headers, and appends any loose bytes to the result. Each line in headers must bring its own
// CRLF.
std::string request(const std::string& method, const std::string& path,
                    const std::string& headers = "", const std::string& body = "",
                    const std::string& host = HOST) {
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers;
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

// Without a Connection header an HTTP/1.1 connection stays open, so several of these can be joined
// in one write; the last one takes "Connection: close" when the case expects the server to hang
// up.
std::string ask(const std::string& headers = "") {
  return request("POST", "/ask", "Content-Type: application/json\r\n" + headers, ASK_BODY);
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A chunk's size line is hexadecimal without a prefix: 65536 gives "10000".
std::string hex(std::size_t n) {
  char out[32];
  std::snprintf(out, sizeof out, "%zx", n);
  return out;
}

// A chunked body of size bytes, in chunks of 64 KiB.
std::string chunked(std::size_t size) {
  std::string out;
  const std::string chunk(64 << 10, '{');
  // The last chunk holds what is left over: size 10 gives one chunk headed "a", 3 MiB gives 48
  // full chunks, and 0 gives the terminator alone.
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, chunk.size());
    out += hex(n) + "\r\n" + chunk.substr(0, n) + "\r\n";
    left -= n;
  }
  return out + "0\r\n\r\n";
}

struct Http : testing::Test {
  static inline EmbedStandIn* service = nullptr;
  static inline MekorotRun* run = nullptr;
  static inline std::string page;

  static void SetUpTestSuite() {
    service = new EmbedStandIn;
    run = new MekorotRun;
    for (const auto& [key, file, he_name] : BOOK_FILES) {
      std::string text;
      // A blank line ends each passage, so every book gets 20 of them, all holding the word that
      // ASK_BODY asks for.
      for (int i = 0; i < 20; ++i)
        text += std::string(key) + " קטע " + std::to_string(i) + "\nברכה\n\n";
      write_file(run->work / std::string(file), text);
    }
    // The books, the service's address and its key are all in place before start(), and the wait
    // after it keeps the first test from connecting to a port nobody listens on yet.
    run->base_url = service->base_url();
    run->key = service->key;
    run->start();
    ASSERT_TRUE(run->wait_listening()) << run->err();
    page = read_file(std::filesystem::path(MEKOROT_BIN).parent_path() / "ui.html");
  }
  static void TearDownTestSuite() {
    // The program goes before the service it was pointed at, the reverse of the order they were
    // made in.
    delete run;
    delete service;
  }

  // A running total since the suite began, which takes in the asks of expect_asks_answered() too.
  // Callers subtract an earlier reading.
  static std::size_t asks_searched() {
    std::size_t n = 0;
    for (const auto& r : service->recorded()) n += r.input_type == "search_query";
    return n;
  }

  // A normal ask on a connection of its own gets its sources.
  static void expect_asks_answered() {
    httplib::Client client("127.0.0.1", 5000);
    client.set_read_timeout(5, 0);
    const auto res = client.Post("/ask", ASK_BODY, "application/json");
    // A failed ASSERT returns from this helper alone; the calling test goes on, with the failure
    // recorded.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << res->body;
    // A missing "sources" fails here as well: indexing the parsed object adds a null, and null
    // counts as empty.
    EXPECT_FALSE(json::parse(res->body)["sources"].empty());
  }
};

// One status is listed for each answer expected, not for each request in bytes: where requests
// follow a refused one, the list ends at the refusal. Every case expects a close, so one that ends
// in a 200 must ask for it in its last request.
struct Case {
  std::string name;
  std::string bytes;
  std::vector<int> statuses;  // the answers, in order
  bool closes;                // the server closes the connection after them
  std::size_t searches = 0;   // asks that reach the search
};

std::vector<Case> cases() {
  // A hundred complete, valid asks. If the server took a refused request's body for new requests,
  // they would show up as extra statuses and as searches.
  const std::string asks = repeated(ask(), 100);
  const std::string close = "Connection: close\r\n";
  const std::string json_type = "Content-Type: application/json\r\n";
  // The length is given because the bytes contain zeros; without it the string would end after the
  // third byte.
  const std::string gzip_body("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\x56\x2a\x2c\x4d", 15);
  // The finished header is 8,112 bytes, below the size at which headers are refused, so the
  // request gets as far as the handling of ranges. The line's CRLF is added where it is used.
  std::string ranges = "Range: bytes=-1";  // 2,700 ranges of the last byte, in 8 KB
  for (int i = 1; i < 2700; ++i) ranges += ",-1";
  // These 200 lines come to 21,090 bytes, past the 16 KB limit.
  std::string many_headers;
  for (int i = 0; i < 200; ++i)
    many_headers += "X-Filler-" + std::to_string(i) + ": " + std::string(90, 'a') + "\r\n";
  return {
      // A refused request's body is never read as requests.
      {"POST / whose body is asks",
       request("POST", "/", "Content-Type: text/plain\r\n", asks),
       {405},
       true},
      {"a foreign host's ask whose body is asks",
       request("POST", "/ask", json_type, asks, "evil.example:5000"),
       {403},
       true},
      {"a text/plain ask whose body is asks",
       request("POST", "/ask", "Content-Type: text/plain\r\n" + close, asks),
       {415},
       true},
      // The close button's request, as another site's page could send it without a preflight
      // (a form or text/plain), or to another host: refused, and the program goes on.
      {"a form posted to /quit",
       request("POST", "/quit", "Content-Type: application/x-www-form-urlencoded\r\n" + close,
               "stop=1"),
       {415},
       true},
      {"a text/plain /quit",
       request("POST", "/quit", "Content-Type: text/plain\r\n" + close, "{}"),
       {415},
       true},
      {"a /quit of JSON that is not an object",
       request("POST", "/quit", json_type + close, "[]"),
       {400},
       true},
      {"a foreign host's /quit",
       request("POST", "/quit", json_type, "{}", "evil.example:5000"),
       {403},
       true},
      {"GET /quit", request("GET", "/quit", close), {405}, true},
      {"a /quit without a length", request("POST", "/quit", json_type) + "{}", {411}, true},
      {"POST / waiting for 100-continue",
       request("POST", "/", "Expect: 100-continue\r\n", asks),
       {405},
       true},
      {"an ask after a refusal in the same write", request("DELETE", "/") + ask(), {405}, true},
      {"GET / whose body is an ask", request("GET", "/", close, ask()), {200}, true},
      {"an unknown path with a body", request("GET", "/nothing", "", asks), {404}, true},
      // Bodies over the limit, in any form, and bodies the server cannot measure.
      {"a declared body over 1 MiB",
       request("POST", "/ask", json_type, std::string(2 << 20, ' ')),
       {413},
       true},
      {"a body over 1 MiB in chunks",
       request("POST", "/ask", json_type + "Transfer-Encoding: chunked\r\n") + chunked(3 << 20),
       {413},
       true},
      {"a declared length of a terabyte",
       request("POST", "/ask", json_type + "Content-Length: 1000000000000\r\n"),
       {413},
       true},
      {"a length over the limit waiting for 100-continue",
       request("POST", "/ask", json_type + "Expect: 100-continue\r\nContent-Length: 2097152\r\n"),
       {413},
       true},
      {"a gzip-encoded body",
       request("POST", "/ask", json_type + "Content-Encoding: gzip\r\n", gzip_body),
       {415},
       true},
      {"an ask with neither length nor chunks",
       request("POST", "/ask", json_type) + ASK_BODY,
       {411},
       true},
      {"both a length and chunks",
       request("POST", "/ask", json_type + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n") +
           "0\r\n\r\n",
       {400},
       true},
      {"two lengths",
       request("POST", "/ask", json_type + "Content-Length: 3\r\nContent-Length: 30\r\n") + "{}",
       {400},
       true},
      {"a transfer coding other than chunked",
       request("POST", "/ask", json_type + "Transfer-Encoding: gzip, chunked\r\n") + chunked(10),
       {501},
       true},
      {"headers over 16 KB", request("GET", "/", many_headers), {431}, true},
      {"a chunked ask is answered",
       request("POST", "/ask", json_type + close + "Transfer-Encoding: chunked\r\n") + "5\r\n" +
           ASK_BODY.substr(0, 5) + "\r\n" + hex(ASK_BODY.size() - 5) + "\r\n" + ASK_BODY.substr(5) +
           "\r\n0\r\n\r\n",
       {200},
       true,
       1},
      // Requests sent together are answered together, in order.
      {"three requests in one write",
       request("GET", "/") + ask() + request("GET", "/", close),
       {200, 200, 200},
       true,
       1},
      {"five asks in one write",
       repeated(ask(), 4) + ask(close),
       {200, 200, 200, 200, 200},
       true,
       5},
      // The page is sent whole.
      {"one range", request("GET", "/", "Range: bytes=0-10\r\n" + close), {200}, true},
      {"2,700 ranges", request("GET", "/", ranges + "\r\n" + close), {200}, true},
  };
}

TEST_F(Http, EveryHostileRequestGetsItsAnswersAndNothingMore) {
  const long rss_before = resident_kib(run->process->pid);
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, because the normal ask that closes the previous case has raised the
    // total by one.
    const std::size_t searched = asks_searched();
    RawConnection connection;
    ASSERT_GE(connection.fd, 0);
    // The count sent is not checked: the server may refuse on the headers alone and close before a
    // large body is written.
    connection.send(c.bytes);
    const auto received = connection.receive(3s);
    const auto responses = parse_responses(received.bytes);
    std::vector<int> statuses;
    for (const auto& r : responses) statuses.push_back(r.status);
    // Comparing whole vectors catches an extra answer as well as a wrong one: {405, 200} does not
    // equal {405}.
    EXPECT_EQ(statuses, c.statuses) << received.bytes.substr(0, 300);
    EXPECT_EQ(received.closed, c.closes);
    EXPECT_EQ(asks_searched() - searched, c.searches);
    for (const auto& r : responses) {
      if (r.status != 200) continue;
      // A 200 here is either the page or an ask's JSON, and the content type tells which check
      // applies.
      if (r.headers.find("content-type: text/html") != std::string::npos) {
        EXPECT_EQ(r.body, page);  // whole, whatever range was asked for
      } else {
        EXPECT_FALSE(json::parse(r.body)["sources"].empty()) << r.body;
      }
    }
    // This must follow the search count above, since its own ask is a search too.
    expect_asks_answered();
  }
  const long grown_kib = resident_kib(run->process->pid) - rss_before;
  std::printf("resident memory across the cases grew by %ld KiB\n", grown_kib);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // they hold memory back
  // The readings are in KiB, so the bound is 64 MiB for all the cases and the normal asks between
  // them.
  EXPECT_LT(grown_kib, 64 * 1024);
#endif
}

struct LongRequest {
  std::string name;
  std::string bytes;
  int status;
};

// A query of times parameters, each piece as given, joined with "&".
std::string parameters(const std::string& piece, std::size_t times) {
  // There is at least one piece, even for times 0. The longest query used, 8,000 times "a", is
  // 15,999 characters, 16,006 with "/books?", which stays under the 16,384 of the URL that is
  // refused.
  std::string out = piece;
  for (std::size_t i = 1; i < times; ++i) out += "&" + piece;
  return out;
}

// A URL of exactly size bytes: /books with one parameter that fills it.
std::string books_url(std::size_t size) {
  // The start takes 14 characters, so 2,048 leaves 2,034 to fill. A size below 14 would wrap round
  // in the unsigned subtraction.
  const std::string start = "/books?filler=";
  return start + std::string(size - start.size(), 'a');
}

std::vector<LongRequest> long_requests() {
  // Requests expected to succeed carry this, as the test wants every connection closed. The 414
  // and 431 cases leave it out, so there the close has to be the server's own doing.
  const std::string close = "Connection: close\r\n";
  std::string headers_33k;
  for (int i = 0; i < 330; ++i)
    headers_33k += "X-Filler-" + std::to_string(i) + ": " + std::string(90, 'a') + "\r\n";
  return {
      // Parameters a route does not know are ignored, one given twice is refused: any number of
      // them is answered the same way.
      {"/books with 500 parameters", request("GET", "/books?" + parameters("a=1", 500), close),
       200},
      {"/passages with 500 unknown parameters besides its own",
       request("GET", "/passages?book=rashi&from=0&count=1&" + parameters("a=1", 500), close), 200},
      {"/passages with one parameter 500 times",
       request("GET", "/passages?book=rashi&from=0&" + parameters("count=1", 500), close), 400},
      {"/links with 500 parameters and no book",
       request("GET", "/links?" + parameters("a=1", 500), close), 400},
      {"a 2 KB URL", request("GET", books_url(2 << 10), close), 200},
      {"a URL of 8,000 parameters within the limit",
       request("GET", "/books?" + parameters("a", 8'000), close), 200},
      // Past the limit the connection is closed after the refusal, as after any other.
      {"a 16 KB URL", request("GET", books_url(16 << 10)), 414},
      {"a 33 KB URL", request("GET", books_url(33 << 10)), 414},
      {"33 KB of headers", request("GET", "/books", headers_33k), 431},
  };
}

// Each is answered at once, in JSON; a refusal the way every other one is.
TEST_F(Http, EveryLongRequestGetsAJsonAnswer) {
  for (const auto& c : long_requests()) {
    SCOPED_TRACE(c.name);
    RawConnection connection;
    ASSERT_GE(connection.fd, 0);
    connection.send(c.bytes);
    const auto received = connection.receive(3s);
    EXPECT_TRUE(received.closed) << "no answer, or the connection was left open";
    const auto responses = parse_responses(received.bytes);
    EXPECT_EQ(responses.size(), 1u) << received.bytes.substr(0, 300);
    // The checks below read responses[0]; skipping the case, not ending the test, lets the
    // remaining ones run.
    if (responses.size() != 1) continue;
    const RawResponse& r = responses[0];
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.headers.find("content-type: application/json; charset=utf-8"), std::string::npos)
        << r.headers;
    EXPECT_NE(r.headers.find("x-content-type-options: nosniff"), std::string::npos) << r.headers;
    // With exceptions off, text that is not JSON gives a discarded value, which is reported under
    // the case's name.
    const json body = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(body.is_discarded()) << r.body.substr(0, 300);
    if (body.is_discarded()) continue;
    // The key must be there for a refusal and absent from a 200. On a top-level array contains()
    // is simply false.
    EXPECT_EQ(body.contains("error"), c.status != 200) << r.body;
    if (c.status == 200) continue;
    EXPECT_TRUE(body["error"].is_string()) << r.body;
    EXPECT_NE(r.headers.find("connection: close"), std::string::npos) << r.headers;
  }
  expect_asks_answered();
}

TEST_F(Http, AFloodOfHeadersIsCutOffEarly) {
  const std::string header = "X-Flood: " + std::string(100, 'a') + "\r\n";
  RawConnection connection;
  ASSERT_GE(connection.fd, 0);
  // No blank line is ever sent, so the request stays unfinished and the server has to give up in
  // the middle of the headers.
  std::size_t sent = connection.send("GET / HTTP/1.1\r\nHost: " + HOST + "\r\n");
  const std::string block = repeated(header, 10'000);
  for (int i = 0; i < 100; ++i) {  // up to a million headers, 110 MB
    const std::size_t n = connection.send(block);
    sent += n;
    // A short count means the connection no longer takes bytes, which is the cut-off being tested.
    if (n < block.size()) break;
  }
  // The bound is far above the header limit because sent also counts bytes that only reached
  // socket buffers. A block is 1,110,000 bytes, so fifteen whole ones pass and a sixteenth fails.
  EXPECT_LT(sent, 16u << 20) << "the server went on reading the headers";
  expect_asks_answered();
}

TEST_F(Http, ARequestThatDoesNotArriveInTimeIsCutOff) {
  // One connection that sends nothing, one that trickles its headers, one that trickles a body.
  RawConnection silent, trickling, slow_body;
  ASSERT_TRUE(silent.fd >= 0 && trickling.fd >= 0 && slow_body.fd >= 0);
  // The headers arrive complete and promise 100 bytes. At one byte a second the body is far from
  // finished when the limit is reached.
  slow_body.send(
      request("POST", "/ask", "Content-Type: application/json\r\nContent-Length: 100\r\n"));
  const std::string start = "GET / HTTP/1.1\r\nHost: " + HOST + "\r\nX-Slow: ";
  std::atomic<bool> stop{false};
  // The thread uses the connections and stop by reference, so it must be joined before they go out
  // of scope. Until then the test uses EXPECT, since an early return would destroy a running
  // thread and end the process.
  std::thread trickle([&] {
    for (std::size_t i = 0; !stop; ++i) {
      trickling.send(i < start.size() ? start.substr(i, 1) : "a");
      slow_body.send(" ");
      // One byte goes out about every second, so neither connection is ever idle for long: a limit
      // on silence alone would not close them. The second is slept in tenths so that stop is
      // noticed quickly.
      for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(100ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  // Three stalled connections must not hold up a normal ask.
  expect_asks_answered();
  // The limit is 10 s from the connection's start; the margin is for a busy machine.
  for (const RawConnection* c : {&silent, &trickling, &slow_body}) {
    // The three limits run at the same time, so once the first wait is over the other two should
    // end soon after.
    const auto received = c->receive(25s);
    EXPECT_TRUE(received.closed);
    // The cut comes without any answer, not even an error status.
    EXPECT_EQ(received.bytes, "");
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The flag is set before the join, or the join would wait for a loop that does not end.
  stop = true;
  trickle.join();
  // This is the time until the last of the three closed. The clock started a little after the
  // connections did, so a 10 s limit can measure slightly less.
  EXPECT_GE(seconds, 9.0);
  expect_asks_answered();
}

TEST_F(Http, AKeepAliveConnectionServesRequestsOneAfterAnother) {
  httplib::Client client("127.0.0.1", 5000);
  client.set_keep_alive(true);
  for (int i = 0; i < 5; ++i) {
    const auto page_res = client.Get("/");
    ASSERT_TRUE(page_res);
    EXPECT_EQ(page_res->status, 200);
    const auto head = client.Head("/");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // A HEAD answer must carry no body; on a kept connection stray bytes would be read as the
    // start of the next answer.
    EXPECT_EQ(head->body, "");
    const auto res = client.Post("/ask", ASK_BODY, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // An absent header reads as an empty string, so this checks that the server did not announce a
    // close.
    EXPECT_EQ(res->get_header_value("Connection"), "");
  }
}

}  // namespace
