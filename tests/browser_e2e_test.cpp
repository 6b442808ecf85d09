#include <gtest/gtest.h>

#include <string>

#include "app/books.hpp"
#include "corpus/passages.hpp"
#include "support/embed_stand_in.hpp"
#include "support/mekorot_run.hpp"

namespace {

using namespace std::chrono_literals;

// Runs the page's browser test (tests/browser/ui_test.mjs, Playwright with Debian's Chromium)
// against the program on the sample books, the gemara with places, with the service stand-in
// failing one question.
TEST(Browser, AsksAllBooksOneBookShowsPlacesAndAFailure) {
  const std::string browser_dir = MEKOROT_SOURCE_DIR "/tests/browser";
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "run scripts/install-deps";
  ASSERT_TRUE(std::filesystem::exists(browser_dir + "/node_modules/playwright-core"))
      << "run scripts/install-deps";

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

  const char* shots_env = std::getenv("MEKOROT_SCREENSHOTS");
  const std::string shots = shots_env ? shots_env : run.bin.path.string();
  ChildProcess node(
      {"/usr/bin/env", "node", browser_dir + "/ui_test.mjs", "http://127.0.0.1:5000/", shots},
      browser_dir, {}, (run.bin / "node.out").string(), (run.bin / "node.err").string());
  const auto status = node.wait_exit(120s);
  const std::string output = read_file(run.bin / "node.out") + read_file(run.bin / "node.err");
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("6 passed, 0 failed"), std::string::npos) << output;
}

}  // namespace
