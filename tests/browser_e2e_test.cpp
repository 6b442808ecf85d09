#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corpus/books.hpp"
#include "corpus/passages.hpp"
#include "support/embed_stand_in.hpp"
#include "support/mekorot_run.hpp"

namespace {

using namespace std::chrono_literals;

const std::string BROWSER_DIR = MEKOROT_SOURCE_DIR "/tests/browser";

void expect_browser_tools() {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "run scripts/install-deps";
  ASSERT_TRUE(std::filesystem::exists(BROWSER_DIR + "/node_modules/playwright-core"))
      << "run scripts/install-deps";
}

// Runs one of the page's browser tests against the program that serves on port 5000; its
// output, and whether every check passed.
std::string run_browser_test(const MekorotRun& run, const std::vector<std::string>& args,
                             std::optional<int>& status) {
  const char* shots_env = std::getenv("MEKOROT_SCREENSHOTS");
  const std::string shots = shots_env ? shots_env : run.bin.path.string();
  std::vector<std::string> command{"/usr/bin/env", "node", BROWSER_DIR + "/" + args[0],
                                   "http://127.0.0.1:5000/", shots};
  command.insert(command.end(), args.begin() + 1, args.end());
  ChildProcess node(command, BROWSER_DIR, {}, (run.bin / "node.out").string(),
                    (run.bin / "node.err").string());
  status = node.wait_exit(180s);
  return read_file(run.bin / "node.out") + read_file(run.bin / "node.err");
}

const char* const HEBREW_UNITS[] = {"א׳", "ב׳", "ג׳", "ד׳", "ה׳", "ו׳", "ז׳", "ח׳", "ט׳", "י׳"};

struct Daf {
  std::string title, he_title, daf, he_daf;
};

// A small library with places, as mekorot-import writes one: two tractates of the Gemara (ten
// segments an amud), comments of Rashi and Tosafot on Berakhot 2a, no Shulchan Aruch.
void write_study_library(const std::filesystem::path& folder) {
  std::string gemara, gemara_refs;
  const std::vector<Daf> dafs = {{"Berakhot", "ברכות", "2a", "ב׳ ע״א"},
                                 {"Berakhot", "ברכות", "2b", "ב׳ ע״ב"},
                                 {"Berakhot", "ברכות", "3a", "ג׳ ע״א"},
                                 {"Shabbat", "שבת", "2a", "ב׳ ע״א"},
                                 {"Shabbat", "שבת", "2b", "ב׳ ע״ב"}};
  for (const auto& d : dafs) {
    for (int n = 1; n <= 10; ++n) {
      std::string text = "דין " + std::to_string(n) + " ב" + d.he_title + " דף " + d.daf;
      if (d.title == "Shabbat") text += " על הדלקת נר שבת ועל קריאת שמע";
      if (d.title == "Berakhot" && d.daf == "2a" && n % 2 == 1 && n > 1) text += " על תפילה";
      if (d.title == "Berakhot" && d.daf == "2a" && n == 1) {
        text = "מאימתי קורין את שמע בערבית";
        for (int line = 2; line <= 14; ++line) {
          text +=
              line == 9 ? "\nותפלת השחר בבקר" : "\nשורה " + std::to_string(line) + " של המשנה הזאת";
        }
      }
      gemara += text + "\n\n";
      gemara_refs += d.title + " " + d.daf + ":" + std::to_string(n) + "\t" + d.he_title + " " +
                     d.he_daf + ":" + HEBREW_UNITS[n - 1] + "\n";
    }
  }
  write_file(folder / "gemara.txt", gemara);
  write_file(folder / "gemara.refs", gemara_refs);
  write_file(folder / "rashi.txt",
             "קריאת שמע של ערבית – משעה שהכוכבים נראים\n\nעד סוף האשמורה – שליש הלילה\n\n"
             "על תפילה – פירוש שלישי\n");
  write_file(folder / "rashi.refs",
             "Rashi on Berakhot 2a:1:1\tרש\"י על ברכות ב׳ ע״א:א׳:א׳\n"
             "Rashi on Berakhot 2a:1:2\tרש\"י על ברכות ב׳ ע״א:א׳:ב׳\n"
             "Rashi on Berakhot 2a:3:1\tרש\"י על ברכות ב׳ ע״א:ג׳:א׳\n");
  write_file(folder / "tosafot.txt", "מאימתי – ואם תאמר היאך קורין\n");
  write_file(folder / "tosafot.refs", "Tosafot on Berakhot 2a:1:1\tתוספות על ברכות ב׳ ע״א:א׳:א׳\n");
  for (const std::string ext : {".txt", ".refs"}) {
    std::filesystem::copy_file(MEKOROT_SOURCE_DIR "/examples/rambam" + ext,
                               folder / ("rambam" + ext));
  }
}

// Offline, on a library with places: the reader, the commentaries, a tractate, a quote, folding
// and copying, at 1280 and 390 pixels.
TEST(Browser, StudiesASourceWhereItStands) {
  expect_browser_tools();
  MekorotRun run;
  write_study_library(run.work.path);
  run.key = "";
  run.start();
  ASSERT_TRUE(run.wait_listening()) << run.err();
  std::optional<int> status;
  const std::string output = run_browser_test(run, {"study_test.mjs", "study"}, status);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("6 passed, 0 failed"), std::string::npos) << output;
}

// Offline, on the sample folder with its links: from a Gemara line to the Rambam and back with
// Escape, a halacha's Gemara sources under its result, a comment's line in the reader.
TEST(Browser, OpensAHalachaFromAGemaraLineAndComesBack) {
  expect_browser_tools();
  MekorotRun run;
  for (const auto& entry : std::filesystem::directory_iterator(MEKOROT_SOURCE_DIR "/examples")) {
    std::filesystem::copy_file(entry.path(), run.work / entry.path().filename());
  }
  run.key = "";
  run.start();
  ASSERT_TRUE(run.wait_listening()) << run.err();
  EXPECT_EQ(run.err().find("links.tsv"), std::string::npos) << run.err();
  std::optional<int> status;
  const std::string output = run_browser_test(run, {"study_test.mjs", "links"}, status);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("4 passed, 0 failed"), std::string::npos) << output;
}

TEST(Browser, AnEmptyFolderSaysHowToFillItAndTheCloseButtonStopsIt) {
  expect_browser_tools();
  MekorotRun run;
  run.key = "";
  run.start();
  ASSERT_TRUE(run.wait_listening()) << run.err();
  std::optional<int> status;
  const std::string output =
      run_browser_test(run, {"study_test.mjs", "empty", run.work.path.string()}, status);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("2 passed, 0 failed"), std::string::npos) << output;
  EXPECT_EQ(run.process->wait_exit(10s), 0) << run.err();
}

// Runs the page's browser test (tests/browser/ui_test.mjs, Playwright with Debian's Chromium)
// against the program on the sample books, the gemara with places, with the service stand-in
// failing one question; some of its checks answer the page's asks themselves.
TEST(Browser, AsksAllBooksOneBookShowsPlacesAndAFailure) {
  expect_browser_tools();

  const std::string markup = "קטע עם <b>תגית</b> בתוכו";
  EmbedStandIn service;
  service.fault = [&](int, const RecordedRequest& r) -> std::optional<FaultReply> {
    if (r.texts == std::vector<std::string>{"תקלה"}) {
      return FaultReply{503, "{\"message\":\"unavailable\"}", {}, 0ms, false};
    }
    if (r.texts == std::vector<std::string>{"תגית"}) {  // the question lands on that passage
      const nlohmann::json v = stand_in_vector(markup, service.width);
      return FaultReply{200, nlohmann::json{{"embeddings", {v}}}.dump(), {}, 0ms, false};
    }
    return std::nullopt;
  };
  MekorotRun run;
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    std::filesystem::copy_file(MEKOROT_SOURCE_DIR "/examples/" + std::string(file),
                               run.work / std::string(file));
  }
  std::ofstream(run.work / "tosafot.txt", std::ios::app) << "\n\n" << markup << "\n";
  // Places for the gemara only: Berakhot 2a:1, 2a:2 and so on.
  std::ofstream refs(run.work / "gemara.refs");
  const std::string gemara = read_file(run.work / "gemara.txt");
  for (std::size_t i = 1; i <= split_passages(gemara).size(); ++i) {
    refs << "Berakhot 2a:" << i << "\tברכות ב׳ ע״א:" << i << "\n";
  }
  refs.close();
  run.base_url = service.base_url();
  run.key = service.key;
  run.start();
  ASSERT_TRUE(run.wait_listening()) << run.err();

  std::optional<int> status;
  const std::string output = run_browser_test(run, {"ui_test.mjs"}, status);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("8 passed, 0 failed"), std::string::npos) << output;
}

}  // namespace
