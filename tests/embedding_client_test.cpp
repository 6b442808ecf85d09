#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "embedding/cohere_client.hpp"
#include "embedding/embed_messages.hpp"
#include "support/embed_book.hpp"
#include "support/embed_stand_in.hpp"

namespace {

using namespace std::chrono_literals;

// Short waits so fault tests take seconds, not minutes.
EmbeddingClient client_for(const EmbedStandIn& service, int in_flight = MAX_IN_FLIGHT) {
  // The first number of each policy is the count of attempts, followed by the first backoff step
  // and its ceiling, as the RetryPolicy test at the end shows.
  EmbeddingSettings s;
  s.base_url = service.base_url();
  s.api_key = service.key;
  s.max_in_flight = in_flight;
  s.document_policy = RetryPolicy{4, 20ms, 200ms, 3s, 1000, 2000};
  s.query_policy = RetryPolicy{3, 20ms, 100ms, 3s, 1000, 1000};
  return create_embedding_client(std::move(s));
}

std::vector<std::string> make_texts(std::size_t n) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < n; ++i) texts.push_back("קטע מספר " + std::to_string(i));
  return texts;
}

// The views point into the strings of texts, so the vector passed in must outlive them and stay
// unchanged; a temporary would leave them dangling.
std::vector<std::string_view> views(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

// Compares doubles exactly, so the numbers must survive the trip through JSON unchanged. A failed
// ASSERT leaves this helper but not the test that called it.
void expect_rows_match(const Matrix& m, const std::vector<std::string>& texts, std::size_t width) {
  ASSERT_EQ(m.rows, texts.size());
  ASSERT_EQ(m.width, width);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto expected = stand_in_vector(texts[i], width);
    ASSERT_EQ(std::vector<double>(m.row(i), m.row(i) + width), expected) << "row " << i;
  }
}

// 250 texts make three requests, of 96, 96 and 58. Order is judged by the rows, because requests
// sent side by side may be recorded in another order.
TEST(EmbedDocuments, SendsBatchesOfAtMost96AndKeepsTextOrder) {
  EmbedStandIn service;
  const auto client = client_for(service);
  const auto texts = make_texts(250);
  const auto v = views(texts);
  const Matrix m = embed_documents(client, "rashi", v);
  expect_rows_match(m, texts, service.width);

  const auto requests = service.recorded();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::string> sent;
  for (const auto& r : requests) {
    EXPECT_LE(r.texts.size(), 96u);
    EXPECT_EQ(r.model, "embed-multilingual-v3.0");
    EXPECT_EQ(r.input_type, "search_document");
    EXPECT_EQ(r.truncate, "END");
    EXPECT_EQ(r.authorization, "Bearer " + service.key);
    EXPECT_EQ(r.accept, "application/json");
    EXPECT_EQ(r.user_agent.rfind("mekorot/", 0), 0u) << r.user_agent;
  }
  for (const auto& r : requests) {
    if (r.texts.front() == texts[0]) {
      EXPECT_EQ(r.texts.size(), 96u);
    }
  }
}

// 16 full batches against a limit of 8, each held for 200 ms, have time to overlap. The lower
// bound of 3 leaves room for slow scheduling.
TEST(EmbedDocuments, KeepsSeveralRequestsInFlight) {
  EmbedStandIn service;
  service.delay = 200ms;
  const auto client = client_for(service, 8);
  const auto texts = make_texts(96 * 16);
  const auto v = views(texts);
  const Matrix m = embed_documents(client, "gemara", v);
  expect_rows_match(m, texts, service.width);
  EXPECT_GE(service.most_in_flight.load(), 3);
  EXPECT_LE(service.most_in_flight.load(), 8);
}

TEST(EmbedDocuments, ReadsTheByTypeAnswerForm) {
  EmbedStandIn service;
  service.by_type = true;
  const auto client = client_for(service);
  const auto texts = make_texts(5);
  const auto v = views(texts);
  expect_rows_match(embed_documents(client, "rambam", v), texts, service.width);
}

TEST(EmbedDocuments, EmptyBookMakesNoRequest) {
  EmbedStandIn service;
  const auto client = client_for(service);
  const Matrix m = embed_documents(client, "tosafot", {});
  EXPECT_EQ(m.rows, 0u);
  EXPECT_TRUE(service.recorded().empty());
}

// The message is pasted between quotes without escaping, so it must hold no quote, backslash or
// line break if the body is to stay valid JSON.
FaultReply status_reply(int status, std::string message = "boom", httplib::Headers headers = {}) {
  return FaultReply{status, "{\"message\":\"" + message + "\"}", std::move(headers), 0ms, false};
}

struct FaultCase {
  const char* name;
  std::function<std::optional<FaultReply>(int)> fault;  // by request number
  bool recovers;
  std::string message;  // part of the error when it does not
};

TEST(EmbedDocuments, RetriesWhatIsTransientAndFailsOnTheRest) {
  const std::string bad_json = "{\"embeddings\": [[0.1, 0.2], [0.3";
  const std::vector<FaultCase> cases = {
      {"429 with Retry-After",
       [](int n) -> std::optional<FaultReply> {
         if (n <= 2) return status_reply(429, "slow down", {{"Retry-After", "1"}});
         return std::nullopt;
       },
       true, ""},
      {"429 with a rate-limit reset",
       [](int n) -> std::optional<FaultReply> {
         if (n == 1) return status_reply(429, "slow down", {{"X-RateLimit-Reset", "0"}});
         return std::nullopt;
       },
       true, ""},
      {"503 for a while",
       [](int n) -> std::optional<FaultReply> {
         if (n <= 2) return status_reply(503);
         return std::nullopt;
       },
       true, ""},
      {"slow past the time-out",
       [](int n) -> std::optional<FaultReply> {
         // The reply is held for 2500 ms, longer than the 2000 ms given last in the document
         // policy, so the first attempt is over before it arrives.
         if (n == 1) return FaultReply{200, "{}", {}, 2500ms, false};
         return std::nullopt;
       },
       true, ""},
      {"dropped connection",
       [](int n) -> std::optional<FaultReply> {
         // The status is 200, so the broken transfer itself has to count as the fault; the status
         // alone would not show it.
         if (n == 1) return FaultReply{200, std::string(4000, ' '), {}, 0ms, true};
         return std::nullopt;
       },
       true, ""},
      {"500 every time", [](int) -> std::optional<FaultReply> { return status_reply(500, "oops"); },
       false, "answered 500: oops, after 4 attempts"},
      {"401",
       [](int) -> std::optional<FaultReply> { return status_reply(401, "invalid api token"); },
       false, "answered 401: invalid api token"},
      {"400", [](int) -> std::optional<FaultReply> { return status_reply(400, "bad input"); },
       false, "answered 400: bad input"},
      {"malformed JSON",
       [bad_json](int) -> std::optional<FaultReply> {
         return FaultReply{200, bad_json, {}, 0ms, false};
       },
       false, "unusable answer"},
      {"one vector short",
       [](int) -> std::optional<FaultReply> {
         return FaultReply{200, "{\"embeddings\": [[0.5, 0.5]]}", {}, 0ms, false};
       },
       false, "1 vectors for 2 texts"},
      {"mixed widths",
       [](int) -> std::optional<FaultReply> {
         return FaultReply{200, "{\"embeddings\": [[0.5, 0.5], [0.5]]}", {}, 0ms, false};
       },
       false, "different widths"},
      {"a number out of range",
       [](int) -> std::optional<FaultReply> {
         // 1e999 is beyond the largest double, about 1.8e308. Count and widths are right, so the
         // number is the one thing wrong.
         return FaultReply{200, "{\"embeddings\": [[1e999, 0.5], [0.5, 0.5]]}", {}, 0ms, false};
       },
       false, "unusable answer"},
      {"throttled without end",
       [](int) -> std::optional<FaultReply> {
         return status_reply(429, "slow down", {{"Retry-After", "1"}});
       },
       false, "gave up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmbedStandIn service;
    service.fault = [&c](int n, const RecordedRequest&) { return c.fault(n); };
    const auto client = client_for(service);
    // Two texts fit in one batch, so the request number that fault receives is also the attempt
    // number.
    const std::vector<std::string> texts = {"א", "ב"};
    const auto v = views(texts);
    if (c.recovers) {
      EXPECT_NO_THROW(expect_rows_match(embed_documents(client, "rashi", v), texts, service.width));
      continue;
    }
    try {
      embed_documents(client, "rashi", v);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("embedding rashi"), std::string::npos) << what;
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
      EXPECT_EQ(what.find(service.key), std::string::npos) << what;
    }
  }
}

TEST(EmbedDocuments, ThrottlingNarrowsTheWindow) {
  EmbedStandIn service;
  service.delay = 100ms;
  service.fault = [](int n, const RecordedRequest&) -> std::optional<FaultReply> {
    if (n <= 8) return status_reply(429, "slow down", {{"Retry-After", "1"}});
    return std::nullopt;
  };
  const auto client = client_for(service, 8);
  const auto texts = make_texts(96 * 8);
  const auto v = views(texts);
  expect_rows_match(embed_documents(client, "rashi", v), texts, service.width);
  const auto requests = service.recorded();
  // Eight refusals plus eight answers. Entries from index 8 on came after the refusals, so their
  // recorded concurrency shows the narrowed window rather than the opening burst.
  ASSERT_EQ(requests.size(), 16u);
  int most_after = 0;
  for (std::size_t i = 8; i < requests.size(); ++i) {
    most_after = std::max(most_after, requests[i].concurrent);
  }
  EXPECT_LE(most_after, 4);  // a burst of 429s halves the window once
}

// Answers read directly, among them what the fuzzer found: an empty list followed by junk.
TEST(ParseEmbedResponse, TakesExactlyTheVectorsAskedFor) {
  struct Case {
    std::string body;
    std::size_t count;
    std::size_t rows;  // values read, or 0 with an error expected when error is set
    bool error;
  };
  // The values come back as one flat run: two vectors of width 2 make 4. An empty list is accepted
  // when zero were asked for, and two vectors for a count of 1 are refused rather than cut down.
  const std::vector<Case> cases = {
      {R"({"embeddings": [[0.5, 1], [2, -3]]})", 2, 4, false},
      {R"({"embeddings": {"float": [[0.25]]}})", 1, 1, false},
      {"{\"embeddings\":{\"float\":[][0.\001yp\002", 1, 0, true},
      {R"({"embeddings": {"float": []}})", 0, 0, false},
      {R"({"embeddings": [[0.5], [1]]})", 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string body = c.body;
    std::size_t width = 0;
    std::vector<double> rows;
    if (c.error) {
      EXPECT_THROW(parse_embed_response(body, c.count, width, rows), std::runtime_error);
    } else {
      parse_embed_response(body, c.count, width, rows);
      EXPECT_EQ(rows.size(), c.rows);
    }
  }
}

TEST(EmbedQuery, SendsTheQuestionUntouchedAsAQuery) {
  EmbedStandIn service;
  const auto client = client_for(service);
  const std::string question = "  מה מברכים על הפת?\n";
  EXPECT_EQ(embed_query(client, question), stand_in_vector(question, service.width));
  const auto requests = service.recorded();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].texts, std::vector<std::string>{question});
  EXPECT_EQ(requests[0].input_type, "search_query");
}

TEST(EmbedQuery, ManyThreadsAtOnce) {
  EmbedStandIn service;
  service.delay = 20ms;
  const auto client = client_for(service);
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 16; ++t) {
    // t is captured by value because the loop changes it while threads run; the references hold
    // because the threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string q = "שאלה " + std::to_string(t) + "/" + std::to_string(i);
        if (embed_query(client, q) == stand_in_vector(q, service.width)) ++right;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(right.load(), 80);
}

TEST(EmbedQuery, FailsQuicklyWithTheServicesWordsButNotTheKey) {
  // The key echoed at the start, or just before the message is cut: no piece of it shows.
  for (const std::size_t before : {std::size_t{0}, std::size_t{167}}) {
    EmbedStandIn service;
    service.fault = [&](int, const RecordedRequest&) -> std::optional<FaultReply> {
      // With 167 letters in front, plus the 19 characters of " invalid api token ", the key starts
      // at 186. A cut at 200, the length tested under ServiceMessage, would leave its first 14
      // characters in view, where a search for the whole key finds nothing.
      return status_reply(401, std::string(before, 'x') + " invalid api token " + service.key);
    };
    const auto client = client_for(service);
    try {
      embed_query(client, "שאלה");
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("401"), std::string::npos) << what;
      EXPECT_EQ(what.find(service.key.substr(0, 8)), std::string::npos) << what;
    }
    EXPECT_EQ(service.recorded().size(), 1u);
  }
}

// An environment's proxy never carries a request to a service on this machine, where plain http
// (and so the key in clear) is allowed.
TEST(EmbedQuery, AServiceOnThisMachineIsReachedWithoutTheProxy) {
  httplib::Server proxy;
  std::atomic<int> proxied{0};
  proxy.set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    ++proxied;
    res.status = 502;
    return httplib::Server::HandlerResponse::Handled;
  });
  const int proxy_port = proxy.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { proxy.listen_after_bind(); });
  while (!proxy.is_running()) std::this_thread::sleep_for(1ms);
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy_port);
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    // The pointer belongs to the environment and may go stale at the next setenv, so the value is
    // copied into saved before anything changes.
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    // Exceptions listed in no_proxy could cover this machine and hide a client that relies on
    // them, so both spellings are removed while the proxy ones are set.
    if (std::string_view(name).find("no_") == 0 || std::string_view(name).find("NO_") == 0) {
      ::unsetenv(name);
    } else {
      ::setenv(name, proxy_url.c_str(), 1);
    }
  }
  EmbedStandIn service;
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    EmbeddingSettings s;
    s.base_url = "http://" + host + ":" + std::to_string(service.port);
    s.api_key = service.key;
    s.query_policy = RetryPolicy{1, 20ms, 100ms, 3s, 1000, 1000};
    const auto client = create_embedding_client(std::move(s));
    // An error that escaped here would leave the environment changed, and destroying the serving
    // thread while it is still joinable ends the whole process.
    try {
      EXPECT_EQ(embed_query(client, "שאלה"), stand_in_vector("שאלה", service.width)) << host;
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << host << ": " << e.what();
    }
  }
  for (const auto& [name, value] : saved) {
    value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }
  proxy.stop();
  serving.join();
  EXPECT_EQ(proxied.load(), 0);
  EXPECT_EQ(service.recorded().size(), 2u);
}

TEST(EmbeddingSettings, ChecksKeyAndAddress) {
  struct Case {
    const char* key;
    const char* base;  // nullptr: unset
    bool ok;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"abcDEF0123456789abcDEF0123456789abcDEF01", nullptr, true, ""},
      {"k", "https://proxy.example/", true, ""},
      {"k", "http://127.0.0.1:8080", true, ""},
      {"k", "http://localhost:9", true, ""},
      {"k", "http://[::1]:9", true, ""},
      {"k", "http://example.com", false, "https"},
      {"k", "http://10.0.0.1:80", false, "https"},
      {"k", "ftp://127.0.0.1", false, "https"},
      {"k", "not an address", false, "COHERE_BASE_URL"},
      {"", nullptr, false, "COHERE_API_KEY is not set"},
      {"with space", nullptr, false, "cannot be sent"},
      {"new\nline", nullptr, false, "cannot be sent"},
      {"מפתח", nullptr, false, "cannot be sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + (c.base ? c.base : "(unset)"));
    ::setenv("COHERE_API_KEY", c.key, 1);
    if (c.base) {
      ::setenv("COHERE_BASE_URL", c.base, 1);
    } else {
      ::unsetenv("COHERE_BASE_URL");
    }
    try {
      const auto s = embedding_settings_from_environment();
      EXPECT_TRUE(c.ok);
      EXPECT_NE(s.base_url.back(), '/');
      if (!c.base) {
        EXPECT_EQ(s.base_url, "https://api.cohere.com");
      }
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.ok) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      // The one-letter key would turn up in ordinary words, and an empty one is found in any
      // string, so neither can be searched for.
      if (std::string(c.key).size() > 3) {
        EXPECT_EQ(std::string(e.what()).find(c.key), std::string::npos);
      }
    }
  }
  ::unsetenv("COHERE_API_KEY");
  ::unsetenv("COHERE_BASE_URL");
}

TEST(ServiceMessage, IsOneLineOfSensibleLength) {
  EXPECT_EQ(service_message("<html>\n<head><title>502 Bad Gateway</title></head>\r\n\t<body>  x"
                            "</body>\n</html>\n"),
            "<html> <head><title>502 Bad Gateway</title></head> <body> x</body> </html>");
  // The raw string holds a JSON escape, not a real line break: the message is decoded first, and
  // then its line break becomes a space.
  EXPECT_EQ(service_message(R"({"message": "invalid\napi token"})"), "invalid api token");
  const std::string long_hebrew = service_message(std::string(300, 'a') + "\n" + "שלום");
  EXPECT_EQ(long_hebrew, std::string(200, 'a') + "…");
  // The limit counts bytes. A Hebrew letter takes two in UTF-8, so byte 200 is the first half of
  // one, and the cut moves back to 199.
  const std::string cut = service_message(std::string(199, 'a') + "שלום");  // cut inside a letter
  EXPECT_EQ(cut, std::string(199, 'a') + "…");
}

TEST(RetryPolicy, DelaysFromHeadersAndBackoff) {
  // This moment is 22:13:20 GMT on the day of the header date tested below, which lies ten seconds
  // later.
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);
  const auto cap = std::chrono::milliseconds(60'000);
  EXPECT_EQ(requested_delay("2", "", now, cap), 2000ms);
  EXPECT_EQ(requested_delay(" 0.5 ", "", now, cap), 500ms);
  EXPECT_EQ(requested_delay("3600", "", now, cap), cap);
  EXPECT_EQ(requested_delay("Tue, 14 Nov 2023 22:13:30 GMT", "", now, cap), 10'000ms);
  // This header is read in two ways: 1700000007 is a moment, 7 s after now, while 3 is far too
  // small for one and counts as seconds.
  EXPECT_EQ(requested_delay("", "1700000007", now, cap), 7000ms);
  EXPECT_EQ(requested_delay("", "3", now, cap), 3000ms);
  EXPECT_EQ(requested_delay("soon", "", now, cap), std::nullopt);
  EXPECT_EQ(requested_delay("1e16", "", now, cap), cap);  // no overflow on the way
  EXPECT_EQ(requested_delay("inf", "", now, cap), cap);
  EXPECT_EQ(requested_delay("", "1e300", now, cap), cap);
  EXPECT_EQ(requested_delay("", "", now, cap), std::nullopt);

  const RetryPolicy p{6, 1000ms, 8000ms, 15min, 1, 1};
  // The step doubles with each attempt: 1000 ms, 4000 ms at the third, and 512'000 ms at the tenth
  // if the ceiling of 8000 did not hold it. The last argument varies the delay: 0.5 leaves it
  // alone and 0.0 takes off a tenth.
  EXPECT_EQ(backoff_delay(p, 1, 0.5), 1000ms);
  EXPECT_EQ(backoff_delay(p, 3, 0.5), 4000ms);
  EXPECT_EQ(backoff_delay(p, 10, 0.5), 8000ms);
  EXPECT_EQ(backoff_delay(p, 1, 0.0), 900ms);

  EXPECT_EQ(classify_status(200), Verdict::success);
  EXPECT_EQ(classify_status(429), Verdict::throttled);
  // The hundreds digit does not decide: 408 is worth a retry among the 4xx codes, and 501 is final
  // among the 5xx.
  for (long s : {408, 500, 502, 503, 504}) EXPECT_EQ(classify_status(s), Verdict::transient) << s;
  for (long s : {400, 401, 402, 403, 404, 422, 499, 501}) {
    EXPECT_EQ(classify_status(s), Verdict::final) << s;
  }
}

}  // namespace
