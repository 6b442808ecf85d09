// A quote whose words repeat, against ordinary quotes of three words, on the shared texts 120
// times over (about 90 MB, offline, through the term index): "לא" 1,320 times and then "אמר",
// "אמר" 999 times and "לא" 1,321 times, each of all books; then an ordinary ask made while 16 of
// the first run at once. The same folder is served by this build's program and then by any other
// given (a baseline), one after the other. Skips without the shared texts.
//
// Run: build/bench/bench_quote_repeats [other-program ...]

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ask_timing.hpp"
#include "corpus/books.hpp"
#include "corpus/file_io.hpp"
#include "support/mekorot_run.hpp"

namespace {

constexpr int COPIES = 120;
constexpr int CROWD = 16;

std::string repeated(const std::string& word, int times, const std::string& last) {
  std::string text;
  for (int i = 0; i < times; ++i) text += word + " ";
  return text + last;
}

std::string quote_body(const std::string& quote) {
  return nlohmann::json{{"question", quote}, {"mode", "quote"}}.dump();
}

// The median seconds of `times` asks of the body, one after another.
double median_seconds(httplib::Client& client, const std::string& body, int times) {
  std::vector<double> s;
  for (int i = 0; i < times; ++i) s.push_back(ask_once(client, body));
  return median(s);
}

// Ordinary asks made one after another while CROWD clients keep sending the body: the slowest
// and the median, in seconds.
std::pair<double, double> asks_beside_crowd(const std::string& body) {
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<double> s;
  {
    std::vector<std::jthread> crowd;
    for (int c = 0; c < CROWD; ++c) {
      crowd.emplace_back([&] {
        const auto client = ask_client();
        client->set_read_timeout(120, 0);
        while (!stop) {
          const auto res = client->Post("/ask", body, "application/json");
          if (res && res->status == 200) ++answered;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto client = ask_client();
    client->set_read_timeout(120, 0);
    for (int i = 0; i < 8; ++i) {
      s.push_back(ask_once(*client, ask_body("")));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
  }
  std::printf("    (%d crowd quotes answered meanwhile)\n", answered.load());
  return {*std::max_element(s.begin(), s.end()), median(s)};
}

void measure(const std::filesystem::path& folder, const std::string& program) {
  MekorotRun run;
  run.key = "";
  run.folder = folder;
  run.start({}, program);
  if (!run.wait_listening(std::chrono::seconds(300))) {
    std::printf("%s did not start: %s\n", program.c_str(), run.err().c_str());
    return;
  }
  std::printf("%s\n", program.c_str());
  const auto client = ask_client();
  client->set_read_timeout(120, 0);
  // The first quote of short words only makes each book's quote text.
  ask_once(*client, quote_body("לא זו"));
  std::vector<double> ordinary;
  for (const char* q : {"אמר רבי יוחנן", "קורין את שמע", "עד שיעלה עמוד"}) {
    const double s = median_seconds(*client, quote_body(q), 5);
    std::printf("  quote \"%s\", all books: %.1f ms\n", q, s * 1e3);
    ordinary.push_back(s);
  }
  const double three = median(ordinary);
  const std::string no_then_said = repeated("לא", 1320, "אמר");
  const std::string said = repeated("אמר", 998, "אמר");
  // No word of three letters: the index has no form of it, and the books' quote texts are read.
  const std::string no = repeated("לא", 1320, "לא");
  const std::vector<std::pair<const char*, std::string>> repeats = {
      {"\"לא\" x 1,320 then \"אמר\"", no_then_said},
      {"\"אמר\" x 999", said},
      {"\"לא\" x 1,321", no}};
  for (const auto& [what, quote] : repeats) {
    const double s = median_seconds(*client, quote_body(quote), 5);
    std::printf(
        "  quote %s, all books: %.1f ms = %.2f x the ordinary quotes' median %.1f ms "
        "(goal <= 5)\n",
        what, s * 1e3, s / three, three * 1e3);
  }
  const double alone = median_seconds(*client, ask_body(""), 5);
  const auto [slowest, middle] = asks_beside_crowd(quote_body(no_then_said));
  std::printf(
      "  ordinary ask alone %.1f ms; beside %d repeated quotes: slowest %.1f ms, median "
      "%.1f ms (goal < 1000 ms)\n",
      alone * 1e3, CROWD, slowest * 1e3, middle * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::filesystem::path corpus = std::filesystem::path(MEKOROT_SHARED_DIR) / "corpus";
  if (!std::filesystem::exists(corpus / "gemara.txt")) {
    std::printf("skipped: no shared texts in %s\n", corpus.c_str());
    return 0;
  }
  TempDir folder;
  std::size_t bytes = 0;
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    std::string text = read_file(corpus / std::string(file));
    if (!text.ends_with("\n\n")) text += "\n\n";
    std::string copies;
    for (int i = 0; i < COPIES; ++i) copies += text;
    write_file(folder / std::string(file), copies);
    bytes += copies.size();
  }
  std::printf("the shared texts %d times over: %.0f MB\n", COPIES,
              static_cast<double>(bytes) / 1e6);
  measure(folder.path, MEKOROT_BIN);
  for (int i = 1; i < argc; ++i) measure(folder.path, argv[i]);
  return 0;
}
