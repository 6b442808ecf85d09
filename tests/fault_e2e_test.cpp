#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corpus/npy.hpp"
#include "support/embed_stand_in.hpp"
#include "support/mekorot_run.hpp"
#include "support/npy_in_memory.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Passages are two lines each, parted by a blank line and numbered from 0, so corpus_of("rashi",
// 3) ends with passage 2. Each begins with the book's name, which is what is_book looks for.
std::string corpus_of(const std::string& book, std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += book + " קטע " + std::to_string(i) + "\nשורה\n\n";
  return text;
}

// Judges a request by its first text alone. rfind with position 0 can match only at the start, so
// it is a prefix test; the empty check must come first because front() needs an element.
bool is_book(const RecordedRequest& r, const std::string& book) {
  return !r.texts.empty() && r.texts.front().rfind(book, 0) == 0;
}

FaultReply reply(int status, std::string body, httplib::Headers headers = {}) {
  return FaultReply{status, std::move(body), std::move(headers), 0ms, false};
}

// A tmpfs over a folder, for a disk that is full or read-only; only root may mount.
struct Mount {
  fs::path at;
  bool mounted = false;
  // The mount hides whatever the folder already holds, so it has to come before any file is
  // written there. A failed mount is only recorded, leaving the test to skip or to manage without
  // it.
  Mount(const fs::path& folder, const std::string& options) : at(folder) {
    mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  void make_read_only() const {
    ::mount("tmpfs", at.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr);
  }
  // MNT_DETACH takes the mount out of the tree at once, even if some process still has a file open
  // on it.
  ~Mount() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
};

// Each case starts where rashi's cache is already written by an earlier run, then runs with
// shulchan_aruch's corpus added, in trouble of one kind or another.
struct StartupFault : testing::Test {
  EmbedStandIn service;
  MekorotRun run;
  std::string rashi_cache;
  std::size_t shulchan_passages = 400;  // 5 batches

  // The second corpus is written only after the first run, so that run embeds rashi alone and
  // later runs have just shulchan_aruch left to embed.
  void SetUp() override {
    write_file(run.work / "rashi.txt", corpus_of("rashi", 3));
    ASSERT_TRUE(run_once()) << run.err();
    rashi_cache = read_file(run.work / "rashi.npy");
    // An empty string here would let the later comparisons pass with no cache at all.
    ASSERT_FALSE(rashi_cache.empty());
    write_file(run.work / "shulchan_aruch.txt", corpus_of("shulchan_aruch", shulchan_passages));
  }

  // Runs until the program serves (true) or ends (false), then stops it.
  bool run_once() {
    run.base_url = service.base_url();
    run.key = service.key;
    return run.serve_once(90s);
  }

  // What every failed start must leave: its message, the earlier book intact, no cache of the
  // failed book, no key in any output.
  void expect_failed_start(const std::string& message, bool keeps_resume_file = false) {
    EXPECT_EQ(run.process->exit_status, 1) << run.err();
    EXPECT_NE(run.err().find(message), std::string::npos) << run.err();
    EXPECT_EQ(read_file(run.work / "rashi.npy"), rashi_cache);
    // Rules out a finished cache file only; a folder of that name would pass.
    EXPECT_FALSE(fs::is_regular_file(run.work / "shulchan_aruch.npy"));
    // Checked both ways: a resume file must be there when batches were stored, and must not be
    // when none were.
    EXPECT_EQ(fs::exists(run.work / "shulchan_aruch.npy.partial"), keeps_resume_file);
    EXPECT_EQ(run.out().find(service.key), std::string::npos);
    EXPECT_EQ(run.err().find(service.key), std::string::npos);
  }
};

TEST_F(StartupFault, TransientTroubleIsWaitedOut) {
  struct Case {
    const char* name;
    std::function<std::optional<FaultReply>(int)> fault;  // by request of shulchan_aruch
  };
  // Shared because the lambda is built before the deadline is known: each case sets it just before
  // its run, and the lambda reads the new value through its own copy of the pointer.
  const auto throttled_until = std::make_shared<Clock::time_point>();
  const std::vector<Case> cases = {
      {"throttled for seconds",
       [throttled_until](int) -> std::optional<FaultReply> {
         if (Clock::now() < *throttled_until) {
           return reply(429, R"({"message":"slow down"})", {{"Retry-After", "1"}});
         }
         return std::nullopt;
       }},
      {"503 three times",
       [](int n) -> std::optional<FaultReply> {
         // n counts from 1, so requests 1 to 3 are refused and the fourth is answered.
         if (n <= 3) return reply(503, R"({"message":"unavailable"})");
         return std::nullopt;
       }},
      {"connections closed mid-answer",
       [](int n) -> std::optional<FaultReply> {
         if (n <= 2) return FaultReply{200, std::string(5000, ' '), {}, 0ms, true};
         return std::nullopt;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the cache of the case before still there, the book would not be embedded again and the
    // fault would never be met.
    fs::remove(run.work / "shulchan_aruch.npy");
    std::atomic<int> seen{0};
    *throttled_until = Clock::now() + 4s;
    // Holds seen and c by reference, which end with this pass of the loop; the next pass puts in a
    // new function before it starts the program again.
    service.fault = [&](int, const RecordedRequest& r) -> std::optional<FaultReply> {
      return is_book(r, "shulchan_aruch") ? c.fault(++seen) : std::nullopt;
    };
    ASSERT_TRUE(run_once()) << run.err();
    const Matrix m = npy_in_memory((run.work / "shulchan_aruch.npy").string());
    // Must stop the test on a mismatch, since row 399, the last of 400, is read next.
    ASSERT_EQ(m.rows, shulchan_passages);
    EXPECT_EQ(std::vector<double>(m.row(399), m.row(399) + m.width),
              stand_in_vector("shulchan_aruch קטע 399\nשורה", m.width));
    EXPECT_FALSE(fs::exists(run.work / "shulchan_aruch.npy.partial"));
    EXPECT_EQ(read_file(run.work / "rashi.npy"), rashi_cache);
  }
}

TEST_F(StartupFault, UnusableAnswersEndStartup) {
  const std::vector<std::string> bodies = {
      R"({"embeddings": [[0.1, 0.2], [0.3)",  // cut short
      "<html>Bad Gateway</html>",
      R"({"embeddings": "none"})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    // Every batch of the book gets the bad body, so none is stored and expect_failed_start expects
    // no resume file.
    service.fault = [&](int, const RecordedRequest& r) -> std::optional<FaultReply> {
      if (is_book(r, "shulchan_aruch")) return reply(200, body);
      return std::nullopt;
    };
    EXPECT_FALSE(run_once());
    expect_failed_start("embedding shulchan_aruch");
  }
}

TEST_F(StartupFault, AFailureAfterSomeBatchesKeepsThemForTheNextStart) {
  std::atomic<int> seen{0};
  service.fault = [&](int, const RecordedRequest& r) -> std::optional<FaultReply> {
    // The broken answers come late, so the two good ones are in before the run fails.
    if (is_book(r, "shulchan_aruch") && ++seen > 2) {
      return FaultReply{200, "{\"embeddings\": [[0.1", {}, 1s, false};
    }
    return std::nullopt;
  };
  EXPECT_FALSE(run_once());
  expect_failed_start("unusable answer", true);

  service.fault = nullptr;
  // Requests of all books are counted, so the difference of 3 also shows that rashi was not
  // embedded again.
  const std::size_t before = service.recorded().size();
  ASSERT_TRUE(run_once()) << run.err();
  // Of five batches, the two stored before the failure are not asked for again.
  EXPECT_EQ(service.recorded().size() - before, 3u);
  const Matrix m = npy_in_memory((run.work / "shulchan_aruch.npy").string());
  ASSERT_EQ(m.rows, shulchan_passages);
  // Rows from the start, the middle and the end, so that a batch put in the wrong place when the
  // file is resumed would show.
  for (const std::size_t row : {0ul, 191ul, 399ul}) {
    EXPECT_EQ(std::vector<double>(m.row(row), m.row(row) + m.width),
              stand_in_vector("shulchan_aruch קטע " + std::to_string(row) + "\nשורה", m.width));
  }
}

TEST_F(StartupFault, PathsInTheWayEndStartupNamingThem) {
  fs::create_directory(run.work / "shulchan_aruch.npy");
  EXPECT_FALSE(run_once());
  EXPECT_EQ(run.process->exit_status, 1);
  EXPECT_NE(run.err().find("shulchan_aruch.npy"), std::string::npos) << run.err();
  EXPECT_NE(run.err().find("delete it to rebuild it"), std::string::npos) << run.err();
  EXPECT_EQ(read_file(run.work / "rashi.npy"), rashi_cache);
  // fs::remove takes a folder only if it is empty, and throws otherwise, so this also fails if
  // something was written inside.
  fs::remove(run.work / "shulchan_aruch.npy");

  fs::remove(run.work / "shulchan_aruch.txt");
  fs::create_directory(run.work / "shulchan_aruch.txt");  // a corpus that cannot be read
  EXPECT_FALSE(run_once());
  expect_failed_start("shulchan_aruch.txt");
}

// The disk refusing the cache: a folder that is read-only, or full.
TEST(DiskFault, RefusedWritesEndStartupLeavingNoPartFile) {
  struct Case {
    const char* name;
    std::string mount_options;
    bool read_only;
    const char* message;
  };
  // The first size leaves read-only as the only trouble. The second has to hold rashi's files from
  // the healthy run, yet be too small once the 2000 passages are embedded.
  const std::vector<Case> cases = {
      {"read-only folder", "size=1m", true, "shulchan_aruch.npy.partial: "},
      {"full disk", "size=160k", false, "No space left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmbedStandIn service;
    MekorotRun run;
    run.base_url = service.base_url();
    run.key = service.key;
    // Declared after run, so it is unmounted before run is destroyed.
    const Mount disk(run.work.path, c.mount_options);
    if (!disk.mounted) {
      // Skipping returns from the whole test, not just from this case.
      if (::geteuid() == 0) GTEST_SKIP() << "cannot mount a tmpfs here";
      // Without root a folder of our own can still be made read-only; a full disk cannot.
      if (!c.read_only) continue;
    }
    write_file(run.work / "rashi.txt", corpus_of("rashi", 3));
    run.start();
    ASSERT_TRUE(run.wait_listening(30s)) << run.err();
    run.process->stop();
    const std::string rashi_cache = read_file(run.work / "rashi.npy");
    write_file(run.work / "shulchan_aruch.txt", corpus_of("shulchan_aruch", 2000));
    // Only now, since the healthy run and the new corpus both had to be written to this folder.
    if (disk.mounted && c.read_only) disk.make_read_only();
    // Reached only without root, which would not be held back by these bits. Read and search stay
    // allowed, so the program can open its files but create none.
    if (!disk.mounted)
      fs::permissions(run.work.path, fs::perms::owner_read | fs::perms::owner_exec);

    run.start();
    EXPECT_EQ(run.process->wait_exit(60s), 1) << run.err();
    EXPECT_NE(run.err().find(c.message), std::string::npos) << run.err();
    if (c.read_only) {
      EXPECT_NE(run.err().find("so the folder must be writable"), std::string::npos) << run.err();
    }
    EXPECT_EQ(read_file(run.work / "rashi.npy"), rashi_cache);
    EXPECT_FALSE(fs::exists(run.work / "shulchan_aruch.npy"));
    EXPECT_FALSE(fs::exists(run.work / "shulchan_aruch.npy.partial"));
    EXPECT_EQ(run.err().find(service.key), std::string::npos);
  }
}

// A read-only folder whose cache keeps no digests (made by an earlier version) and has no index
// is served: the digests and the index are kept in memory, and a line says each could not be
// saved.
TEST(DiskFault, AReadOnlyFolderWithACacheWithoutDigestsIsServed) {
  EmbedStandIn service;
  MekorotRun run;
  run.base_url = service.base_url();
  run.key = service.key;
  const Mount disk(run.work.path, "size=1m");
  if (!disk.mounted && ::geteuid() == 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  write_file(run.work / "rashi.txt", corpus_of("rashi", 3));
  run.start();
  ASSERT_TRUE(run.wait_listening(30s)) << run.err();
  run.process->stop();
  // Both go while the folder can still be written, leaving rashi.npy without its companions.
  fs::remove(run.work / "rashi.npy.digests");
  fs::remove(run.work / "rashi.index");
  if (disk.mounted) {
    disk.make_read_only();
  } else {
    fs::permissions(run.work.path, fs::perms::owner_read | fs::perms::owner_exec);
  }
  // The first run can save nothing, so the second finds the same bare cache and has to report the
  // index again.
  for (const bool offline : {false, true}) {
    if (offline) run.key = "";
    run.start();
    ASSERT_TRUE(run.wait_listening(30s)) << run.err();
    if (!offline) {
      EXPECT_NE(run.err().find("cannot save rashi.npy.digests (the folder is not writable); the "
                               "digests of rashi.npy are kept in memory for this run"),
                std::string::npos)
          << run.err();
    }
    EXPECT_NE(run.err().find("cannot save rashi.index (cannot create rashi.index.tmp: "),
              std::string::npos)
        << run.err();
    EXPECT_NE(run.err().find("the index is kept in memory for this run"), std::string::npos)
        << run.err();
    httplib::Client client("127.0.0.1", 5000);
    const auto answer =
        client.Post("/ask", R"({"question": "קטע 2", "book": "rashi"})", "application/json");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    const auto sources = nlohmann::json::parse(answer->body)["sources"];
    ASSERT_FALSE(sources.empty()) << answer->body;
    // Offline, the passage with both words comes first.
    if (offline) {
      EXPECT_EQ(sources[0]["text"], "rashi קטע 2") << answer->body;
    }
    // Frees port 5000 for the next pass.
    run.process->stop();
  }
  // Files can be deleted from a folder only with write permission on it, so it is given back for
  // the clean-up.
  if (!disk.mounted) fs::permissions(run.work.path, fs::perms::owner_all);
}

// Trouble with the service while the program serves: the ask fails with 500, others go on.
TEST(AskFault, EachFailedAskIs500WhileOthersAreServed) {
  EmbedStandIn service;
  MekorotRun run;
  write_file(run.work / "rashi.txt", corpus_of("rashi", 20));
  run.base_url = service.base_url();
  run.key = service.key;
  run.start();
  ASSERT_TRUE(run.wait_listening(30s)) << run.err();

  struct Case {
    const char* question;
    FaultReply fault;
  };
  const std::vector<Case> cases = {
      {"חמש מאות", reply(500, R"({"message":"internal"})")},
      {"שבור", reply(200, R"({"embeddings": [[0.5, )")},
      {"נסגר", FaultReply{200, std::string(3000, ' '), {}, 0ms, true}},
      {"תקוע", FaultReply{200, "{}", {}, 11s, false}},  // past the time-out of a question
  };
  // Set once the program is listening, so the embedding of the corpus at start-up is untouched.
  // The whole list of texts must equal the one question, so the other asks get normal answers.
  service.fault = [&](int, const RecordedRequest& r) -> std::optional<FaultReply> {
    for (const auto& c : cases) {
      if (r.texts == std::vector<std::string>{c.question}) return c.fault;
    }
    return std::nullopt;
  };
  // Each call has its own client, as several run at once. No answer at all gives -1, which cannot
  // be mistaken for a 500.
  auto ask = [](const std::string& question) {
    httplib::Client client("127.0.0.1", 5000);
    // Longer than the 11 s the stuck answer takes, so that it is the program that gives up and not
    // this client.
    client.set_read_timeout(60, 0);
    const auto res =
        client.Post("/ask", nlohmann::json{{"question", question}}.dump(), "application/json");
    return res ? res->status : -1;
  };
  std::vector<std::future<int>> failing;
  // Without std::launch::async a call could be put off until get(), and nothing would be waiting
  // while the other asks are made.
  for (const auto& c : cases) failing.push_back(std::async(std::launch::async, ask, c.question));
  // While those wait on the service, other asks are answered.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ask("קטע " + std::to_string(i)), 200);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(failing[i].get(), 500) << cases[i].question;
  }
  EXPECT_EQ(ask("קטע"), 200);
  EXPECT_TRUE(run.process->running());
  EXPECT_EQ(run.err().find(service.key), std::string::npos);
}

}  // namespace
