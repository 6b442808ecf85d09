#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <cmath>
#include <thread>

#include "corpus/books.hpp"
#include "corpus/npy.hpp"
#include "support/mekorot_run.hpp"

namespace {

// Without a key the program runs on the sample folder with its built-in embedder.
TEST(Offline, SampleFolderWithoutAKey) {
  MekorotRun run;
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    std::filesystem::copy_file(MEKOROT_SOURCE_DIR "/examples/" + std::string(file),
                               run.work / std::string(file));
  }
  run.start({{"COHERE_API_KEY", std::nullopt}});
  ASSERT_TRUE(run.wait_listening()) << run.err();
  std::vector<std::string> expected;
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    expected.push_back("⚙️ מייצר embeddings חדשים עבור " + std::string(key) +
                       "...");
    expected.push_back("💾 נשמר: " + std::string(key) + ".local.npy");
    EXPECT_TRUE(std::filesystem::exists(run.work / (std::string(key) + ".local.npy")));
    EXPECT_FALSE(std::filesystem::exists(run.work / (std::string(key) + ".npy")));
  }
  EXPECT_EQ(lines_of(run.out()), expected);
  EXPECT_NE(run.err().find("מצב לא מקוון"), std::string::npos) << run.err();

  // A few words of a sample passage, one spelled defectively and one with a prefix, find it.
  httplib::Client client("127.0.0.1", 5000);
  const auto res = client.Post(
      "/ask", R"({"question": "מניחים תפלין ובשעה שיכול להכיר", "book": "shulchan_aruch"})",
      "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const auto sources = nlohmann::json::parse(res->body)["sources"];
  ASSERT_FALSE(sources.empty());
  EXPECT_NE(sources[0]["text"].get<std::string>().find("תפילין מניחים בשעה שיכול להכיר את חברו"),
            std::string::npos)
      << sources.dump();

  // Nothing the embedder can use (punctuation, niqqud, a zero-width space): nothing found.
  const auto empty =
      client.Post("/ask", "{\"question\": \"?! \u05B8\u05B4 \u200B ...\"}", "application/json");
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->status, 200) << empty->body;
  EXPECT_TRUE(nlohmann::json::parse(empty->body)["sources"].empty()) << empty->body;

  // A second start reads the offline caches.
  run.process->stop();
  run.start({{"COHERE_API_KEY", ""}});
  ASSERT_TRUE(run.wait_listening()) << run.err();
  EXPECT_EQ(lines_of(run.out()).front(), "📂 טוען מהזיכרון: rashi.local.npy");
}

// Once a book's compact copy is made, every 64-bit row a search reads from the cache file is
// checked against it: a changed file fails the searches that need it, naming the file, and
// changes no answer of another book.
TEST(Offline, ACacheChangedOnDiskWhileServingChangesNoAnswerUnsaid) {
  MekorotRun run;
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    std::filesystem::copy_file(MEKOROT_SOURCE_DIR "/examples/" + std::string(file),
                               run.work / std::string(file));
  }
  run.key = "";
  run.start();
  ASSERT_TRUE(run.wait_listening()) << run.err();
  // Each copy is kept beside its cache once searches read it.
  for (int i = 0; i < 2000; ++i) {
    bool all = true;
    for (const auto& [key, file, he_name] : BOOK_FILES) {
      all = all && std::filesystem::exists(run.work / (std::string(key) + ".local.npy.compact"));
    }
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  httplib::Client client("127.0.0.1", 5000);
  const std::string all = R"({"question": "מניחים תפלין ובשעה שיכול להכיר"})";
  const std::string rambam = R"({"question": "מניחים תפלין ובשעה שיכול להכיר", "book": "rambam"})";
  const auto before = client.Post("/ask", rambam, "application/json");
  ASSERT_TRUE(before);
  ASSERT_EQ(client.Post("/ask", all, "application/json")->status, 200);
  // Cut short in place (as cp or numpy.save onto it would), and rewritten at the same size.
  std::filesystem::resize_file(run.work / "shulchan_aruch.local.npy", 0);
  const auto size = std::filesystem::file_size(run.work / "rashi.local.npy");
  write_file(run.work / "rashi.local.npy", std::string(size, '\x01'));
  for (const char* book : {"rashi", "shulchan_aruch"}) {
    const auto failed =
        client.Post("/ask", R"({"question": "מניחים תפלין", "book": ")" + std::string(book) + "\"}",
                    "application/json");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500) << book;
    EXPECT_NE(
        run.err().find(std::string(book) + ".local.npy changed on disk while mekorot was running"),
        std::string::npos)
        << run.err();
  }
  EXPECT_EQ(client.Post("/ask", all, "application/json")->status, 500);
  const auto after = client.Post("/ask", rambam, "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, before->body);
  EXPECT_TRUE(run.process->running());
}

TEST(Offline, RowsThatAreNotNumbersAreNamedAtStartUp) {
  MekorotRun run;
  write_file(run.work / "rashi.txt", "א\n\nב\n\nג\n");
  std::vector<double> rows(3 * 2048, 0.01);
  rows[2048 + 7] = std::nan("");
  rows[2 * 2048] = INFINITY;
  write_npy((run.work / "rashi.local.npy").string(), rows_in_memory(3, 2048, rows.data()));
  run.key = "";
  run.start();
  ASSERT_TRUE(run.wait_listening()) << run.err();
  for (int i = 0; i < 200 && run.err().find("not numbers") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(run.err().find("rashi.local.npy holds values that are not numbers in rows 1, 2; "
                           "those passages of rashi are left out of answers"),
            std::string::npos)
      << run.err();
}

}  // namespace
