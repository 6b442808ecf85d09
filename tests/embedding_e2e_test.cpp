#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "corpus/books.hpp"
#include "corpus/npy.hpp"
#include "support/embed_stand_in.hpp"
#include "support/killed_run.hpp"
#include "support/mekorot_run.hpp"
#include "support/npy_in_memory.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// A blank line ends each passage, and the line break inside one is part of its text. Tests that
// work out expected vectors repeat this exact wording, so a change here has to be made there too.
std::string corpus_of(const std::string& book, std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i)
    text += book + " קטע " + std::to_string(i) + "\nשורה שנייה\n\n";
  return text;
}

void write_books(MekorotRun& run, std::size_t passages_each) {
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    write_file(run.work / std::string(file), corpus_of(std::string(key), passages_each));
  }
}

// Runs the program against the service until it serves (true) or ends (false), then stops it.
bool run_once(MekorotRun& run, const EmbedStandIn& service) {
  run.base_url = service.base_url();
  run.key = service.key;
  return run.serve_once(60s);
}

void expect_no_key(const MekorotRun& run, const std::string& key) {
  EXPECT_EQ(run.out().find(key), std::string::npos);
  EXPECT_EQ(run.err().find(key), std::string::npos);
}

// Three passages fit in one batch, so a first run costs one request for each of the five books.
// The second run finds every cache and the count stays at 5; with one cache deleted, the third
// adds a single request and makes 6.
TEST(Embedding, FirstSecondAndOneDeletedCacheRuns) {
  EmbedStandIn service;
  MekorotRun run;
  write_books(run, 3);

  ASSERT_TRUE(run_once(run, service)) << run.err();
  Lines expected;
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    expected.push_back("⚙️ מייצר embeddings חדשים עבור " + std::string(key) +
                       "...");
    expected.push_back("💾 נשמר: " + std::string(key) + ".npy");
  }
  EXPECT_EQ(lines_of(run.out()), expected);
  EXPECT_EQ(service.recorded().size(), 5u);
  expect_no_key(run, service.key);

  ASSERT_TRUE(run_once(run, service)) << run.err();
  expected.clear();
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    expected.push_back("📂 טוען מהזיכרון: " + std::string(key) + ".npy");
  }
  EXPECT_EQ(lines_of(run.out()), expected);
  EXPECT_EQ(service.recorded().size(), 5u);  // no call at all

  std::filesystem::remove(run.work / "gemara.npy");
  ASSERT_TRUE(run_once(run, service)) << run.err();
  EXPECT_EQ(lines_of(run.out()), (Lines{
                                     "📂 טוען מהזיכרון: rashi.npy",
                                     "📂 טוען מהזיכרון: shulchan_aruch.npy",
                                     "📂 טוען מהזיכרון: rambam.npy",
                                     "⚙️ מייצר embeddings חדשים עבור gemara...",
                                     "💾 נשמר: gemara.npy",
                                     "📂 טוען מהזיכרון: tosafot.npy",
                                 }));
  const auto requests = service.recorded();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests.back().texts.front(), "gemara קטע 0\nשורה שנייה");
}

TEST(Embedding, KilledPartWayResumesWithWhatIsMissing) {
  EmbedStandIn service;
  service.delay = 150ms;
  MekorotRun run;
  const std::size_t passages = 2000;  // 21 batches
  write_file(run.work / "rashi.txt", corpus_of("rashi", passages));
  run.base_url = service.base_url();
  run.key = service.key;
  run.start();
  // Waits until eight batches are answered and the partial file exists, so there is something to
  // resume. The running check ends the wait if the program dies early.
  while ((service.answered < 8 || !std::filesystem::exists(run.work / "rashi.npy.partial")) &&
         run.process->running()) {
    std::this_thread::sleep_for(5ms);
  }
  ::kill(run.process->pid, SIGKILL);
  run.process->wait_exit(10s);
  // Counted after the process has ended, when it can send no more.
  const int first_run = static_cast<int>(service.recorded().size());
  EXPECT_FALSE(std::filesystem::exists(run.work / "rashi.npy"));
  EXPECT_TRUE(std::filesystem::exists(run.work / "rashi.npy.partial"));

  service.delay = 0ms;
  ASSERT_TRUE(run_once(run, service)) << run.err();
  const int second_run = static_cast<int>(service.recorded().size()) - first_run;
  EXPECT_LE(second_run, 21 - 8 + 8) << "first run sent " << first_run;
  // The book needs 21 batches, so at most eight may be asked for twice, such as those whose
  // answers had not reached the partial file before the kill.
  EXPECT_LE(first_run + second_run, 21 + 8);
  EXPECT_FALSE(std::filesystem::exists(run.work / "rashi.npy.partial"));

  const Matrix m = npy_in_memory((run.work / "rashi.npy").string());
  ASSERT_EQ(m.rows, passages);
  for (std::size_t i = 0; i < passages; ++i) {
    const auto v = stand_in_vector("rashi קטע " + std::to_string(i) + "\nשורה שנייה", m.width);
    ASSERT_EQ(std::vector<double>(m.row(i), m.row(i) + m.width), v) << "row " << i;
  }
}

// Killed at each fsync, ftruncate, rename, unlink and write of a first run's or an update's
// cache in turn (strace stops it there), the next start serves rows equal to a clean build's and,
// once every batch had come in, asks the service for nothing again.
TEST(Embedding, AKillAtAnyStepOfACacheCommitLeavesTheRowsOfACleanBuild) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs strace";
  namespace fs = std::filesystem;
  EmbedStandIn service;
  const std::size_t passages = 300;  // four batches
  const std::string before = corpus_of("rashi", passages);
  // One passage added at the top and the last dropped: the count stays.
  const std::string edited =
      "rashi קטע חדש\nשורה שנייה\n\n" +
      before.substr(0, before.rfind("rashi קטע " + std::to_string(passages - 1)));
  // One clean build of the unedited text, reused as the starting cache of the update runs.
  TempDir built;
  {
    MekorotRun run;
    run.folder = built.path;
    write_file(built / "rashi.txt", before);
    ASSERT_TRUE(run_once(run, service)) << run.err();
  }
  for (const bool update : {false, true}) {
    // Variants of a call are listed together, since which one the C library issues differs between
    // systems.
    for (const std::string calls : {"fsync,fdatasync", "ftruncate", "rename,renameat,renameat2",
                                    "unlink,unlinkat", "pwrite64,write"}) {
      // k picks the k-th such call as the one to be killed at. Each round starts from a new
      // folder, and the loop ends when a run finishes before reaching that many calls; 99 is just
      // a ceiling.
      for (int k = 1; k < 100; ++k) {
        SCOPED_TRACE((update ? "update, " : "first run, ") + calls + " " + std::to_string(k));
        TempDir folder;
        write_file(folder / "rashi.txt", update ? edited : before);
        if (update) {
          fs::copy(built / "rashi.npy", folder / "rashi.npy");
          fs::copy(built / "rashi.npy.digests", folder / "rashi.npy.digests");
        }
        MekorotRun killed;
        killed.folder = folder.path;
        killed.base_url = service.base_url();
        killed.key = service.key;
        if (!killed_at(killed, calls, k)) break;  // it never reached a k-th call
        // 128 + SIGKILL is 137: the run has to have died by the signal, not ended by itself.
        ASSERT_EQ(killed.process->wait_exit(20s), 128 + SIGKILL);
        // The service is shared by all rounds, so requests are compared with the count at this
        // point, not with zero.
        const std::size_t asked = service.recorded().size();
        MekorotRun again;
        again.folder = folder.path;
        ASSERT_TRUE(run_once(again, service)) << again.err();
        for (const char* left : {"rashi.npy.tmp", "rashi.npy.digests.tmp"}) {
          EXPECT_FALSE(fs::exists(folder / left)) << left << " is left behind";
        }
        const Matrix m = npy_in_memory((folder / "rashi.npy").string());
        const std::string& text = update ? edited : before;
        ASSERT_EQ(m.rows, passages);
        // at walks through the text one passage at a time: end is where its blank line begins, and
        // end + 2 skips the two line breaks. Rows are thus checked against the text, not against
        // another cache.
        for (std::size_t i = 0, at = 0; i < passages; ++i) {
          const std::size_t end = text.find("\n\n", at);
          ASSERT_EQ(std::vector<double>(m.row(i), m.row(i) + m.width),
                    stand_in_vector(text.substr(at, end - at), m.width))
              << "row " << i;
          at = end + 2;
        }
        // Writes and the first ftruncate (the partial file's making) come before batches are in.
        if (calls != "pwrite64,write" && !(calls == "ftruncate" && k == 1)) {
          EXPECT_EQ(service.recorded().size(), asked) << "every batch had come in";
        }
      }
    }
  }
}

// Once a book's compact copy is made, every 64-bit row a search reads from the cache file is
// checked against it: a changed file fails the searches that need it, naming the file, and
// changes no answer of another book.
TEST(Cache, ACacheChangedOnDiskWhileServingChangesNoAnswerUnsaid) {
  EmbedStandIn service;
  MekorotRun run;
  write_books(run, 40);
  run.base_url = service.base_url();
  run.key = service.key;
  run.start();
  ASSERT_TRUE(run.wait_listening()) << run.err();
  // Each copy is kept beside its cache once searches read it.
  for (int i = 0; i < 2000; ++i) {
    // Up to 2000 looks 10 ms apart, about 20 seconds, for every book's copy to appear; a cache
    // damaged before its copy exists would not test the comparison between the two.
    bool all = true;
    for (const auto& [key, file, he_name] : BOOK_FILES) {
      all = all && std::filesystem::exists(run.work / (std::string(key) + ".npy.compact"));
    }
    if (all) break;
    std::this_thread::sleep_for(10ms);
  }
  httplib::Client client("127.0.0.1", 5000);
  const std::string all = R"({"question": "קטע 3"})";
  const std::string rambam = R"({"question": "קטע 3", "book": "rambam"})";
  const auto before = client.Post("/ask", rambam, "application/json");
  ASSERT_TRUE(before);
  ASSERT_EQ(client.Post("/ask", all, "application/json")->status, 200);
  // Cut short in place (as cp or numpy.save onto it would), and rewritten at the same size.
  std::filesystem::resize_file(run.work / "shulchan_aruch.npy", 0);
  // Keeping the size the same means the change cannot be noticed from the file's length, just from
  // its content.
  const auto size = std::filesystem::file_size(run.work / "rashi.npy");
  write_file(run.work / "rashi.npy", std::string(size, '\x01'));
  for (const char* book : {"rashi", "shulchan_aruch"}) {
    const auto failed =
        client.Post("/ask", R"({"question": "קטע 3", "book": ")" + std::string(book) + "\"}",
                    "application/json");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500) << book;
    EXPECT_NE(run.err().find(std::string(book) + ".npy changed on disk while mekorot was running"),
              std::string::npos)
        << run.err();
  }
  // Without a book the question goes to the damaged ones too, and it has to fail as a whole
  // instead of answering from the rest.
  EXPECT_EQ(client.Post("/ask", all, "application/json")->status, 500);
  const auto after = client.Post("/ask", rambam, "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, before->body);
  EXPECT_TRUE(run.process->running());
}

TEST(Cache, RowsThatAreNotNumbersAreNamedAtStartUp) {
  EmbedStandIn service;
  MekorotRun run;
  write_file(run.work / "rashi.txt", "א\n\nב\n\nג\n");
  // The text has three passages, so three rows are made. Row 0 stays good; the NaN lands in row 1
  // and the infinity in row 2, counted from 0 as the message does.
  std::vector<double> rows(3 * service.width, 0.01);
  rows[service.width + 7] = std::nan("");
  rows[2 * service.width] = INFINITY;
  write_npy((run.work / "rashi.npy").string(), rows_in_memory(3, service.width, rows.data()));
  run.base_url = service.base_url();
  run.key = service.key;
  run.start();
  ASSERT_TRUE(run.wait_listening()) << run.err();
  // The warning may come after the program starts to listen, so it is polled for, up to about 4
  // seconds (200 x 20 ms).
  for (int i = 0; i < 200 && run.err().find("not numbers") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(run.err().find("rashi.npy holds values that are not numbers in rows 1, 2; "
                           "those passages of rashi are left out of answers"),
            std::string::npos)
      << run.err();
  EXPECT_TRUE(service.recorded().empty());
}

TEST(Embedding, RefusedKeyEndsStartupKeepingEarlierBooks) {
  EmbedStandIn service;
  MekorotRun run;
  write_file(run.work / "rashi.txt", corpus_of("rashi", 3));
  ASSERT_TRUE(run_once(run, service)) << run.err();
  ASSERT_TRUE(std::filesystem::exists(run.work / "rashi.npy"));

  write_file(run.work / "shulchan_aruch.txt", corpus_of("shulchan_aruch", 3));
  run.base_url = service.base_url();
  // Well-formed but not the service's key: it passes the check of settings, so the refusal comes
  // from the service, as a 401 on the first book without a cache.
  run.key = "wrong-key-abcdefghijklmnopqrstuvwxyz0123";
  run.start();
  ASSERT_EQ(run.process->wait_exit(30s), 1) << run.err();
  const std::string err = run.err();
  EXPECT_NE(err.find("embedding shulchan_aruch"), std::string::npos) << err;
  EXPECT_NE(err.find("401"), std::string::npos) << err;
  expect_no_key(run, run.key);
  EXPECT_TRUE(std::filesystem::exists(run.work / "rashi.npy"));
  EXPECT_FALSE(std::filesystem::exists(run.work / "shulchan_aruch.npy"));
}

TEST(Embedding, BadSettingsEndStartupBeforeAnyBook) {
  struct Case {
    EnvChanges env;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{{"COHERE_BASE_URL", "http://example.com"}}, "https"},
      {{{"COHERE_API_KEY", "two words"}}, "cannot be sent"},
  };
  for (const auto& c : cases) {
    MekorotRun run;
    write_file(run.work / "rashi.txt", corpus_of("rashi", 3));
    run.start(c.env);
    ASSERT_EQ(run.process->wait_exit(20s), 1) << run.err();
    EXPECT_NE(run.err().find(c.message), std::string::npos) << run.err();
    // Each book prints a line as it is loaded or built, so empty output shows that none was begun.
    EXPECT_EQ(run.out(), "");
  }
}

}  // namespace
