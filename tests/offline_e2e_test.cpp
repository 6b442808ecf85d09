#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "corpus/books.hpp"
#include "support/killed_run.hpp"
#include "support/mekorot_run.hpp"

namespace {

void copy_samples(MekorotRun& run) {
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    std::filesystem::copy_file(MEKOROT_SOURCE_DIR "/examples/" + std::string(file),
                               run.work / std::string(file));
  }
}

nlohmann::json sources_of(const std::string& ask) {
  httplib::Client client("127.0.0.1", 5000);
  const auto res = client.Post("/ask", ask, "application/json");
  if (!res || res->status != 200) return nullptr;
  return nlohmann::json::parse(res->body)["sources"];
}

// Without a key the program runs on the sample folder, searching a term index of each book.
TEST(Offline, SampleFolderWithoutAKey) {
  MekorotRun run;
  copy_samples(run);
  run.start({{"COHERE_API_KEY", std::nullopt}});
  ASSERT_TRUE(run.wait_listening()) << run.err();
  std::vector<std::string> expected;
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    expected.push_back("⚙️ מייצר אינדקס עבור " + std::string(key) + "...");
    expected.push_back("💾 נשמר: " + std::string(key) + ".index");
    EXPECT_TRUE(std::filesystem::exists(run.work / (std::string(key) + ".index")));
    EXPECT_FALSE(std::filesystem::exists(run.work / (std::string(key) + ".npy")));
    EXPECT_FALSE(std::filesystem::exists(run.work / (std::string(key) + ".local.npy")));
  }
  EXPECT_EQ(lines_of(run.out()), expected);
  EXPECT_NE(run.err().find("מצב לא מקוון"), std::string::npos) << run.err();

  // A few words of a sample passage, one spelled defectively and one with a prefix, find it.
  const auto sources =
      sources_of(R"({"question": "מניחים תפלין ובשעה שיכול להכיר", "book": "shulchan_aruch"})");
  ASSERT_TRUE(sources.is_array() && !sources.empty()) << run.err();
  EXPECT_NE(sources[0]["text"].get<std::string>().find("תפילין מניחים בשעה שיכול להכיר את חברו"),
            std::string::npos)
      << sources.dump();

  // Nothing the search can use (punctuation, niqqud, a zero-width space): nothing found.
  EXPECT_EQ(sources_of("{\"question\": \"?! \u05B8\u05B4 \u200B ...\"}"), nlohmann::json::array());

  // A second start reads the indexes.
  run.process->stop();
  run.start({{"COHERE_API_KEY", ""}});
  ASSERT_TRUE(run.wait_listening()) << run.err();
  expected.clear();
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    expected.push_back("📂 טוען מהזיכרון: " + std::string(key) + ".index");
  }
  EXPECT_EQ(lines_of(run.out()), expected);
}

// An edited text's index is brought up to date at the next start: the same file, and the same
// answers, as a first run on the edited text makes.
TEST(Offline, AnEditedTextsIndexIsWhatAFirstRunMakes) {
  MekorotRun run;
  copy_samples(run);
  run.key = "";
  run.start();
  ASSERT_TRUE(run.wait_listening()) << run.err();
  run.process->stop();
  std::string text = read_file(run.work / "gemara.txt");
  text.insert(text.find("\n\n") + 2, "אמר רבי יוחנן מניחים תפלין בבוקר\n\n");
  text.replace(text.find("שהכהנים"), std::strlen("שהכהנים"), "שהכוכבים");
  write_file(run.work / "gemara.txt", text);
  run.start();
  ASSERT_TRUE(run.wait_listening()) << run.err();
  EXPECT_NE(run.out().find(
                "⚙️ מייצר אינדקס עבור gemara...\n💾 נשמר: gemara.index"),
            std::string::npos)
      << run.out();
  const std::vector<std::string> asks = {
      R"({"question": "מניחים תפלין בבוקר", "book": "gemara"})",
      R"({"question": "משעה שהכוכבים נכנסים"})",
      R"({"question": "שהכהנים נכנסים לאכול", "book": "gemara"})"};
  std::vector<nlohmann::json> updated;
  for (const auto& ask : asks) updated.push_back(sources_of(ask));
  run.process->stop();

  MekorotRun fresh;
  copy_samples(fresh);
  write_file(fresh.work / "gemara.txt", text);
  fresh.key = "";
  fresh.start();
  ASSERT_TRUE(fresh.wait_listening()) << fresh.err();
  EXPECT_EQ(read_file(fresh.work / "gemara.index"), read_file(run.work / "gemara.index"));
  for (std::size_t i = 0; i < asks.size(); ++i) {
    EXPECT_EQ(sources_of(asks[i]), updated[i]) << asks[i];
    EXPECT_FALSE(updated[i].empty()) << asks[i];
  }
}

// What an earlier version or a stop left: its offline vector files are removed, saying so; an
// index that is damaged, or of another format, is named and made again.
TEST(Offline, OldVectorFilesGoAndADamagedIndexIsMadeAgain) {
  MekorotRun run;
  copy_samples(run);
  run.key = "";
  for (const char* file : {"rashi.local.npy", "rashi.local.npy.digests", "rashi.local.npy.compact",
                           "tosafot.local.npy.partial", "gemara.index.tmp"}) {
    write_file(run.work / file, "left by an earlier version");
  }
  run.start();
  ASSERT_TRUE(run.wait_listening()) << run.err();
  run.process->stop();
  for (const char* book : {"rashi", "tosafot"}) {
    EXPECT_NE(run.err().find("removed " + std::string(book) +
                             ".local.npy and its side files: the offline mode now searches " +
                             book + ".index"),
              std::string::npos)
        << run.err();
  }
  for (const auto& entry : std::filesystem::directory_iterator(run.work.path)) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name.ends_with(".txt") || name.ends_with(".index") || name.starts_with("."))
        << name << " left";
  }
  const std::string good = read_file(run.work / "rambam.index");
  std::string damaged = good;
  damaged[damaged.size() / 2] ^= 1;
  write_file(run.work / "rambam.index", damaged);
  write_file(run.work / "gemara.index", "MKTERMS0 of a later version");
  run.start();
  ASSERT_TRUE(run.wait_listening()) << run.err();
  for (const char* book : {"rambam", "gemara"}) {
    EXPECT_NE(run.err().find(std::string(book) + ".index is not a usable index ("),
              std::string::npos)
        << run.err();
  }
  EXPECT_EQ(read_file(run.work / "rambam.index"), good);
  EXPECT_FALSE(sources_of(R"({"question": "מברכים על הפת", "book": "rambam"})").empty());
}

// What can stand in an index's place: what is not a file is refused naming it, as in a text's
// place (a FIFO must not hold the start in open()); a file far larger than an index of its text
// can be is named and made again without being read in (the whole file was, as 64 GB); another
// book's index copied over it says why it is made again.
TEST(Offline, AnIndexThatIsNotThisTextsIsRefusedOrMadeAgainNamingIt) {
  MekorotRun first;
  copy_samples(first);
  first.key = "";
  ASSERT_TRUE(first.serve_once(std::chrono::seconds(20))) << first.err();
  const std::string good = read_file(first.work / "gemara.index");
  const std::string rashi = read_file(first.work / "rashi.index");
  constexpr off_t huge = off_t{64} << 30;
  struct Case {
    const char* name;
    std::function<bool(const std::filesystem::path&)> put;  // false: not possible here
    const char* message;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const auto& at) { return ::mkfifo(at.c_str(), 0644) == 0; },
       "mekorot: cannot read gemara.index: it is not a regular file; delete it to rebuild it",
       true},
      {"a folder", [](const auto& at) { return std::filesystem::create_directory(at); },
       "mekorot: cannot read gemara.index: Is a directory; delete it to rebuild it", true},
      {"64 GB of nothing",
       [&](const auto& at) {
         write_file(at, "");
         return ::truncate(at.c_str(), huge) == 0;
       },
       "gemara.index is not a usable index (68719476736 bytes, more than an index of its text can "
       "be); it is made again",
       false},
      {"its own index grown to 64 GB",
       [&](const auto& at) {
         write_file(at, good);
         return ::truncate(at.c_str(), huge) == 0;
       },
       "gemara.index is not a usable index (68719476736 bytes, more than an index of its text can "
       "be); it is made again",
       false},
      {"rashi's index",
       [&](const auto& at) {
         write_file(at, rashi);
         return true;
       },
       "gemara.index is the index of another text (only 0 of its ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MekorotRun run;
    copy_samples(run);
    run.key = "";
    for (const auto& [key, file, he_name] : BOOK_FILES) {
      const std::string index = std::string(key) + ".index";
      if (index != "gemara.index") std::filesystem::copy_file(first.work / index, run.work / index);
    }
    if (!c.put(run.work / "gemara.index")) {
      std::cerr << "cannot make " << c.name << " here: not tried\n";
      continue;
    }
    run.start();
    if (c.refused) {
      // A start held in open() never ends: the wait is bounded, and the run stopped after it.
      EXPECT_EQ(run.process->wait_exit(std::chrono::seconds(20)), 1) << run.err();
      EXPECT_NE(run.err().find(c.message), std::string::npos) << run.err();
      continue;
    }
    if (!run.wait_listening()) {
      ADD_FAILURE() << "not served: " << run.err();
      continue;
    }
    EXPECT_NE(run.err().find(c.message), std::string::npos) << run.err();
    EXPECT_NE(run.out().find(
                  "⚙️ מייצר אינדקס עבור gemara...\n💾 נשמר: gemara.index"),
              std::string::npos)
        << run.out();
    run.process->stop();
    EXPECT_EQ(read_file(run.work / "gemara.index"), good);
  }
}

// Killed at each write, fsync and rename of the indexes' commits in turn (strace stops it there),
// the next start leaves every index as a first run makes it, and nothing of the stop behind.
TEST(Offline, AKillAtAnyStepOfAnIndexCommitLeavesTheIndexesOfAFirstRun) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs strace";
  namespace fs = std::filesystem;
  MekorotRun first;
  copy_samples(first);
  first.key = "";
  ASSERT_TRUE(first.serve_once(std::chrono::seconds(60))) << first.err();
  for (const std::string calls :
       {"pwrite64,write", "fsync,fdatasync", "rename,renameat,renameat2"}) {
    for (int k = 1; k < 100; ++k) {
      SCOPED_TRACE(calls + " " + std::to_string(k));
      MekorotRun killed;
      copy_samples(killed);
      killed.key = "";
      if (!killed_at(killed, calls, k)) break;  // it never reached a k-th call
      ASSERT_EQ(killed.process->wait_exit(std::chrono::seconds(20)), 128 + SIGKILL);
      ASSERT_TRUE(killed.serve_once(std::chrono::seconds(60))) << killed.err();
      for (const auto& [key, file, he_name] : BOOK_FILES) {
        const std::string index = std::string(key) + ".index";
        EXPECT_EQ(read_file(killed.work / index), read_file(first.work / index)) << index;
        EXPECT_FALSE(fs::exists(killed.work / (index + ".tmp"))) << index << ".tmp is left";
      }
    }
  }
}

}  // namespace
