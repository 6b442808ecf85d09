#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corpus/books.hpp"
#include "support/embed_stand_in.hpp"
#include "support/mekorot_run.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string NOTICE = "המערכת מציגה רק את המקורות שנמצאו — ללא שימוש ב-GPT.";

// One program for the whole suite: five small books with their caches, served on port 5000.
struct Ask : testing::Test {
  static inline EmbedStandIn* service = nullptr;
  static inline MekorotRun* run = nullptr;
  static inline std::vector<std::vector<std::string>> books;  // passages, in table order

  // The order matters: the service must exist before its address and key can be handed to the
  // program, and the book files must be in the work directory before the start. The assertion on
  // listening keeps the tests from running against a program that never came up.
  static void SetUpTestSuite() {
    service = new EmbedStandIn;
    run = new MekorotRun;
    books.clear();
    for (const auto& [key, file, he_name] : BOOK_FILES) {
      std::vector<std::string> passages;
      std::string text;
      for (int i = 0; i < 12; ++i) {
        // Three lines each: the first makes the passage unique by book key and number, the middle
        // one is the same everywhere and is what a question about ברכה is cut down to, and the
        // last shares no word with the questions asked. The blank line added below separates the
        // passages in the file.
        passages.push_back(std::string(key) + " קטע " + std::to_string(i) + "\nברכה ותפילה\nסוף");
        text += passages.back() + "\n\n";
      }
      books.push_back(passages);
      write_file(run->work / std::string(file), text);
    }
    run->base_url = service->base_url();
    run->key = service->key;
    run->start();
    ASSERT_TRUE(run->wait_listening()) << run->err();
  }
  static void TearDownTestSuite() {
    // The program's run goes before the service, so that the service it was pointed at outlives
    // it.
    delete run;
    delete service;
  }

  static httplib::Result post(const std::string& body, const std::string& type = "application/json",
                              httplib::Headers headers = {}) {
    // A client of its own for each call, so that threads can post at the same time without sharing
    // a connection.
    httplib::Client client("127.0.0.1", 5000);
    return client.Post("/ask", headers, body, type);
  }

  static std::size_t query_calls() {
    std::size_t n = 0;
    // Counts only embeddings of questions; requests with another input type, such as those for
    // passages, are left out.
    for (const auto& r : service->recorded()) n += r.input_type == "search_query";
    return n;
  }

  // What the answer must be: cosine ranking of the stand-in's vectors, ties to the lower index.
  static std::vector<std::size_t> expected_rows(std::size_t book, const std::string& question,
                                                std::size_t k) {
    const auto q = stand_in_vector(question, service->width);
    std::vector<std::pair<double, std::size_t>> scores;
    for (std::size_t i = 0; i < books[book].size(); ++i) {
      const auto v = stand_in_vector(books[book][i], service->width);
      double dot = 0, a = 0, b = 0;
      for (std::size_t j = 0; j < v.size(); ++j) {
        dot += v[j] * q[j];
        a += v[j] * v[j];
        b += q[j] * q[j];
      }
      // The cosine is negated so that the plain ascending sort of pairs puts the closest passage
      // first and, on equal scores, the lower index: (-0.9, 4) comes before (-0.9, 7), and both
      // before (-0.5, 0).
      scores.push_back({-dot / (std::sqrt(a) * std::sqrt(b)), i});
    }
    std::sort(scores.begin(), scores.end());
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < k && i < scores.size(); ++i) rows.push_back(scores[i].second);
    return rows;
  }

  // The sources an answer must hold for the question: each cut down to cut_to (written out
  // here, so that a fault of the line filter cannot hide in the expectation), or whole.
  static json expected_sources(const std::string& question, int single_book = -1,
                               const std::optional<std::string>& cut_to = std::nullopt) {
    json sources = json::array();
    for (std::size_t b = 0; b < books.size(); ++b) {
      if (single_book >= 0 && static_cast<int>(b) != single_book) continue;
      // A search of one book gives its best three passages; a search of every book gives two from
      // each, grouped in table order rather than merged by score.
      for (const auto row : expected_rows(b, question, single_book >= 0 ? 3 : 2)) {
        sources.push_back(
            {{"book", std::string(BOOK_FILES[b].key)}, {"text", cut_to.value_or(books[b][row])}});
      }
    }
    return sources;
  }
};

// The sources with the spans they mark taken off (reading_e2e_test checks what they mark), or
// null when one of them has none.
json unmarked(json sources) {
  // Works on its own copy, so the caller's answer stays whole. The null returned for a source
  // without marks or related differs from any array of expected sources, so the comparison in the
  // caller fails.
  for (auto& s : sources) {
    if (!s.contains("marks") || !s["marks"].is_array() || !s.contains("related")) return nullptr;
    s.erase("marks");
    s.erase("related");
  }
  return sources;
}

TEST_F(Ask, ChoosesTheBookAndAnswersWithTheNotice) {
  struct Case {
    json request;
    int single_book;  // -1: all books
  };
  // A book that is absent, null, empty or unknown means a search of all the books, not an error.
  // For the two known keys the number is the book's position in BOOK_FILES.
  const std::vector<Case> cases = {
      {{{"question", "מה מברכים"}}, -1},
      {{{"question", "מה מברכים"}, {"book", nullptr}}, -1},
      {{{"question", "מה מברכים"}, {"book", ""}}, -1},
      {{{"question", "מה מברכים"}, {"book", "zohar"}}, -1},
      {{{"question", "מה מברכים"}, {"book", "rambam"}}, 2},
      {{{"question", "מה מברכים"}, {"book", "tosafot"}}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const std::size_t before = query_calls();
    const auto res = post(c.request.dump());
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    const json answer = json::parse(res->body);
    EXPECT_EQ(answer["answer"], NOTICE);
    const json sources = answer["sources"];
    // Three from a single book, or two from each of the five, which makes ten.
    EXPECT_EQ(sources.size(), c.single_book >= 0 ? 3u : 10u);
    std::vector<std::string> order;
    for (const auto& s : sources) order.push_back(s["book"]);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end(), [](const auto& a, const auto& b) {
      auto pos = [](const std::string& k) {
        // Turns a key into its place in the table, so that the order checked is the table's and
        // not the alphabet's. A key not found gets the place after the last.
        for (std::size_t i = 0; i < BOOK_FILES.size(); ++i) {
          if (BOOK_FILES[i].key == k) return i;
        }
        return BOOK_FILES.size();
      };
      return pos(a) < pos(b);
    }));
    if (c.single_book >= 0) {
      for (const auto& s : sources) EXPECT_EQ(s["book"], BOOK_FILES[c.single_book].key);
    }
    EXPECT_EQ(query_calls(), before + 1);  // one embedding per search
  }
  // Non-ASCII is sent as UTF-8, not escaped.
  const auto res = post(R"({"question": "ברכה"})");
  EXPECT_NE(res->body.find(NOTICE), std::string::npos);
}

TEST_F(Ask, ReturnsTheClosestPassagesCutToTheirSharedLines) {
  // The outer spaces and the tab are there on purpose: they show whether the question is trimmed
  // or normalised on its way to the service.
  const std::string question = "  שאלה על ברכה\tותפילה ";
  const auto res = post(json{{"question", question}, {"book", "gemara"}}.dump());
  ASSERT_TRUE(res);
  const json sources = unmarked(json::parse(res->body)["sources"]);
  // Index 3 is gemara. Only the middle line of each passage shares words with the question, so
  // each text must shrink to that line while the ranking still rests on the whole passage.
  EXPECT_EQ(sources, expected_sources(question, 3, "ברכה ותפילה"));
  // The question reached the service exactly as it was typed.
  EXPECT_EQ(service->recorded().back().texts, std::vector<std::string>{question});
  // A question sharing no word gets whole passages, the ranking's own.
  const std::string other = "xyz";
  const auto whole = json::parse(post(json{{"question", other}, {"book", "rashi"}}.dump())->body);
  const auto rows = expected_rows(0, other, 3);
  ASSERT_EQ(whole["sources"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(whole["sources"][i]["text"], books[0][rows[i]]);
}

TEST_F(Ask, RefusesBadRequestsWithoutSearching) {
  struct Case {
    const char* name;
    std::string method, path, body, type;
    httplib::Headers headers;
    int status;
  };
  // Several cases sit at an edge: 4001 characters is one over the limit, U+3000 shows that white
  // space beyond ASCII counts as blank, and 2 << 20 is 2097152 bytes of spaces, which must be
  // refused for size (413) before it is refused as bad JSON (400).
  const std::vector<Case> cases = {
      {"GET /ask", "GET", "/ask", "", "", {}, 405},
      {"PUT /ask", "PUT", "/ask", "{}", "application/json", {}, 405},
      {"POST /", "POST", "/", "{}", "application/json", {}, 405},
      {"DELETE /", "DELETE", "/", "", "", {}, 405},
      {"other path", "GET", "/nothing", "", "", {}, 404},
      {"not declared JSON", "POST", "/ask", R"({"question":"x"})", "text/plain", {}, 415},
      {"not JSON", "POST", "/ask", "{question", "application/json", {}, 400},
      {"not an object", "POST", "/ask", R"(["question"])", "application/json", {}, 400},
      {"no question", "POST", "/ask", R"({"book":"rashi"})", "application/json", {}, 400},
      {"question not a string", "POST", "/ask", R"({"question":7})", "application/json", {}, 400},
      {"empty question", "POST", "/ask", R"({"question":""})", "application/json", {}, 400},
      {"white space only",
       "POST",
       "/ask",
       "{\"question\":\" \\t\\n\\u3000\"}",
       "application/json",
       {},
       400},
      {"over 4000 characters",
       "POST",
       "/ask",
       "{\"question\":\"" + std::string(4001, 'x') + "\"}",
       "application/json",
       {},
       400},
      {"book a number",
       "POST",
       "/ask",
       R"({"question":"x","book":3})",
       "application/json",
       {},
       400},
      {"too large", "POST", "/ask", std::string(2 << 20, ' '), "application/json", {}, 413},
      {"foreign host",
       "POST",
       "/ask",
       R"({"question":"x"})",
       "application/json",
       {{"Host", "evil.example:5000"}},
       403},
      {"foreign host for the page", "GET", "/", "", "", {{"Host", "127.0.0.1.nip.io:5000"}}, 403},
  };
  // Requests of every input type are counted here, so a refusal that reached the service in any
  // way would show.
  const std::size_t before = service->recorded().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client client("127.0.0.1", 5000);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.body = c.body;
    req.headers = c.headers;
    // Set after the headers are assigned, since that assignment replaces whatever the request
    // held.
    if (!c.type.empty()) req.set_header("Content-Type", c.type);
    const auto res = client.send(req);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    // Without this header a browser does not let a page of another origin read the reply.
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    if (c.status == 405) {
      EXPECT_TRUE(res->has_header("Allow"));
    }
    // With exceptions off, a body that is not JSON parses to a discarded value, which is no
    // object, so the case fails with its body printed instead of throwing out of the loop.
    const json body = json::parse(res->body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("error")) << res->body;
  }
  EXPECT_EQ(service->recorded().size(), before);
}

TEST_F(Ask, ServesThePageOnEitherLocalName) {
  // The connection goes to the same address both times; only the Host header differs. These are
  // the accepted counterparts of the foreign hosts refused with 403.
  for (const char* host : {"127.0.0.1:5000", "localhost:5000"}) {
    httplib::Client client("127.0.0.1", 5000);
    const auto res = client.Get("/", {{"Host", host}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res->body.find("<html"), std::string::npos);
  }
}

TEST_F(Ask, AServiceFailureIs500AndTheServerGoesOn) {
  // Only a request whose sole text is this question fails; nullopt lets the others be answered as
  // usual.
  service->fault = [](int, const RecordedRequest& r) -> std::optional<FaultReply> {
    if (r.texts == std::vector<std::string>{"תקלה"}) {
      return FaultReply{401, "{\"message\":\"invalid api token\"}", {}, 0ms, false};
    }
    return std::nullopt;
  };
  const auto res = post(R"({"question": "תקלה"})");
  // Taken off before the first assertion, because a failing ASSERT leaves the test at once and the
  // fault would stay for later ones.
  service->fault = nullptr;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  const json body = json::parse(res->body);
  EXPECT_TRUE(body.contains("error"));
  EXPECT_EQ(res->body.find("401"), std::string::npos) << "internal detail shown: " << res->body;
  // The upstream status must be in the program's error output for whoever runs it, though kept
  // from the client, and that output must not hold the service's key.
  EXPECT_NE(run->err().find("401"), std::string::npos) << run->err();
  EXPECT_EQ(run->err().find(service->key), std::string::npos);
  EXPECT_EQ(post(R"({"question": "ברכה"})")->status, 200);
}

TEST_F(Ask, FortyAsksAtOnceAreAllRight) {
  std::vector<std::thread> clients;
  // Sized before the threads start and written by each only at its own index, so no lock is
  // needed. The strings are checked after the joins, on the main thread; an empty one means the
  // ask went well.
  std::vector<std::string> wrong(40);
  for (int t = 0; t < 40; ++t) {
    // t is captured by value, since the loop goes on changing it while the threads run.
    clients.emplace_back([t, &wrong] {
      // Half share a word with the passages, half get them whole.
      const std::string question = (t % 2 ? "ברכה מספר " : "xyz") + std::to_string(t);
      const auto cut_to = t % 2 ? std::optional<std::string>("ברכה ותפילה") : std::nullopt;
      const auto res = post(json{{"question", question}}.dump());
      if (!res) {
        wrong[t] = httplib::to_string(res.error());
      } else if (res->status != 200 || unmarked(json::parse(res->body)["sources"]) !=
                                           expected_sources(question, -1, cut_to)) {
        wrong[t] = std::to_string(res->status) + " " + res->body;
      }
    });
  }
  for (auto& c : clients) c.join();
  for (int t = 0; t < 40; ++t) EXPECT_EQ(wrong[t], "") << "ask " << t;
}

}  // namespace
