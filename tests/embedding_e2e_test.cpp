#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/books.hpp"
#include "corpus/npy.hpp"
#include "support/embed_stand_in.hpp"
#include "support/mekorot_run.hpp"
#include "support/npy_in_memory.hpp"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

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
  while ((service.answered < 8 || !std::filesystem::exists(run.work / "rashi.npy.partial")) &&
         run.process->running()) {
    std::this_thread::sleep_for(5ms);
  }
  ::kill(run.process->pid, SIGKILL);
  run.process->wait_exit(10s);
  const int first_run = static_cast<int>(service.recorded().size());
  EXPECT_FALSE(std::filesystem::exists(run.work / "rashi.npy"));
  EXPECT_TRUE(std::filesystem::exists(run.work / "rashi.npy.partial"));

  service.delay = 0ms;
  ASSERT_TRUE(run_once(run, service)) << run.err();
  const int second_run = static_cast<int>(service.recorded().size()) - first_run;
  EXPECT_LE(second_run, 21 - 8 + 8) << "first run sent " << first_run;
  EXPECT_LE(first_run + second_run, 21 + 8);
  EXPECT_FALSE(std::filesystem::exists(run.work / "rashi.npy.partial"));

  const Matrix m = npy_in_memory((run.work / "rashi.npy").string());
  ASSERT_EQ(m.rows, passages);
  for (std::size_t i = 0; i < passages; ++i) {
    const auto v = stand_in_vector("rashi קטע " + std::to_string(i) + "\nשורה שנייה", m.width);
    ASSERT_EQ(std::vector<double>(m.row(i), m.row(i) + m.width), v) << "row " << i;
  }
}

TEST(Embedding, RefusedKeyEndsStartupKeepingEarlierBooks) {
  EmbedStandIn service;
  MekorotRun run;
  write_file(run.work / "rashi.txt", corpus_of("rashi", 3));
  ASSERT_TRUE(run_once(run, service)) << run.err();
  ASSERT_TRUE(std::filesystem::exists(run.work / "rashi.npy"));

  write_file(run.work / "shulchan_aruch.txt", corpus_of("shulchan_aruch", 3));
  run.base_url = service.base_url();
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
    EXPECT_EQ(run.out(), "");
  }
}

}  // namespace
