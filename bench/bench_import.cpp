// Import of the five whole works from a local copy: an export-shaped tree of about 200 MB of JSON
// made by the benchmark (index, schemas, Hebrew merged texts with the export's markup), imported
// with mekorot-import --from. Reports the time (goal: at most 10 s on 2 cores) and the peak
// resident memory against twice the largest input file plus the outputs.
// Run: build/bench/bench_import [megabytes of JSON]

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// The words hold no quotes or backslashes, so they can be pasted into a JSON string without
// escaping.
const char* const WORDS[] = {
    "מאימתי",  "קורין", "את",   "שמע",     "בערבין",  "משעה",  "שהכהנים", "נכנסים", "לאכול",
    "בתרומתן", "עד",    "סוף",  "האשמורה", "הראשונה", "דברי",  "רבי",     "אליעזר", "וחכמים",
    "אומרים",  "חצות",  "רבן",  "גמליאל",  "אומר",    "שיעלה", "עמוד",    "השחר",   "מעשה",
    "ובאו",    "בניו",  "מבית", "המשתה",   "אמרו",    "לו",    "לא",      "קרינו",  "תפלה",
    "ברכה",    "המזון", "שבת",  "יום",     "טוב",     "הלכה",  "כהלכה",   "מצוה",   "חייב",
};

// Writes the tree one title at a time and gathers what main needs afterwards: the index entries,
// the total size and the largest file. All titles draw from one generator with a fixed seed, so
// the same sizes in the same order of calls give the same text.
struct Tree {
  std::mt19937 random{20261216};
  std::size_t json_bytes = 0, largest = 0;
  std::string index_books;

  std::string segment(bool markup) {
    std::string s;
    // Between 6 and 25 words.
    const int words = 6 + static_cast<int>(random() % 20);
    for (int i = 0; i < words; ++i) {
      if (i) s += ' ';
      // The tag's quotes carry a backslash in the output because the segment goes straight into a
      // JSON string. Without markup the test stops before drawing a random number.
      if (markup && random() % 6 == 0)
        s += "<i data-commentator=\\\"Magen Avraham\\\" data-order=\\\"1\\\"></i>";
      s += WORDS[random() % std::size(WORDS)];
    }
    // About one marked-up segment in four holds its text twice, once bold and once small, which
    // more than doubles its length.
    if (markup && random() % 4 == 0) s = "<b>" + s + "</b><br><small>" + s + "</small>";
    return s;
  }

  // A title of `bytes` bytes of text in sections of `per_section` units (depth 2), or lines of
  // comments (depth 3).
  void title(const fs::path& root, const std::string& name, const std::vector<std::string>& cats,
             int depth, const std::string& types, const std::string& order, std::size_t bytes,
             bool markup) {
    std::string text = "{\"title\": \"" + name +
                       "\", \"language\": \"he\", \"versionTitle\": "
                       "\"merged\", \"versionSource\": \"https://example.org/\", \"text\": [";
    // The size is checked only between sections, so a file ends with a whole section and runs
    // somewhat past `bytes`.
    for (std::size_t section = 0; text.size() < bytes; ++section) {
      text += section ? ", [" : "[";
      for (int unit = 0; unit < 20; ++unit) {
        text += unit ? ", " : "";
        // At depth 3 each unit is an array of two comments; at depth 2 it is a single string.
        if (depth == 3) text += "[";
        for (int c = 0; c < (depth == 3 ? 2 : 1); ++c) {
          text += (c ? ", \"" : "\"") + segment(markup) + "\"";
        }
        if (depth == 3) text += "]";
      }
      text += "]";
    }
    text += "], \"versions\": [[\"Bench Edition\", \"https://example.org/\"]]}";
    // This relative path both places the file under root and ends json_url below, so the index and
    // the tree agree.
    std::string path = "json";
    for (const auto& c : cats) path += "/" + c;
    path += "/" + name + "/Hebrew/merged.json";
    // An ofstream does not create folders, so they must exist first; main makes the schemas folder
    // before the first call.
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path) << text;
    json_bytes += text.size();
    largest = std::max(largest, text.size());
    std::string schema_name = name;
    // Only the schema's file name takes underscores: "Rashi on Tractate 1" becomes
    // Rashi_on_Tractate_1.json, while the title inside it and the text's folder keep their spaces.
    std::replace(schema_name.begin(), schema_name.end(), ' ', '_');
    std::ofstream(root / "schemas" / (schema_name + ".json"))
        << "{\"title\": \"" << name << "\", \"schema\": {\"depth\": " << depth
        << ", \"addressTypes\": " << types << ", \"heTitle\": \"" << name << "\"}"
        << (order.empty() ? "" : ", \"order\": " + order) << "}";
    std::string categories;
    for (const auto& c : cats) categories += (categories.empty() ? "\"" : ", \"") + c + "\"";
    index_books += std::string(index_books.empty() ? "" : ",\n") + "{\"title\": \"" + name +
                   "\", \"language\": \"Hebrew\", \"versionTitle\": \"merged\", \"categories\": [" +
                   categories + "], \"json_url\": \"https://example.org/export/" + path + "\"}";
  }
};

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::stod(argv[1]) : 200;
  // Bytes for one title of a work that takes `part` of the total. The parts used below add up to
  // 1. At 200 MB, a tractate gets 200e6 x 0.40 / 37, about 2.16 MB, and a part of the Shulchan
  // Arukh 5 MB, which makes those the largest files.
  const auto share = [&](double part, int titles) {
    return static_cast<std::size_t>(megabytes * 1e6 * part / titles);
  };
  TempDir work;
  const fs::path root = work / "export";
  fs::create_directories(root / "schemas");
  Tree tree;
  const std::string talmud = "[\"Talmud\", \"Integer\"]",
                    comment = "[\"Talmud\", \"Integer\", \"Integer\"]";
  for (int t = 1; t <= 37; ++t) {
    const std::string name = "Tractate " + std::to_string(t),
                      order = "[1, " + std::to_string(t) + "]";
    tree.title(root, name, {"Talmud", "Bavli", "Seder Zeraim"}, 2, talmud, order, share(0.40, 37),
               false);
    // The commentaries pass an empty order, so their schemas have no "order" key.
    tree.title(root, "Rashi on " + name,
               {"Talmud", "Bavli", "Rishonim on Talmud", "Rashi", "Seder Zeraim"}, 3, comment, "",
               share(0.25, 37), false);
    tree.title(root, "Tosafot on " + name,
               {"Talmud", "Bavli", "Rishonim on Talmud", "Tosafot", "Seder Zeraim"}, 3, comment, "",
               share(0.15, 37), false);
  }
  // These are the only titles with markup.
  for (int p = 1; p <= 4; ++p) {
    tree.title(root, "Shulchan Arukh, Part " + std::to_string(p), {"Halakhah", "Shulchan Arukh"}, 2,
               "[\"Siman\", \"Seif\"]", "[" + std::to_string(p) + "]", share(0.10, 4), true);
  }
  for (int h = 1; h <= 83; ++h) {
    tree.title(root, "Mishneh Torah, Laws " + std::to_string(h),
               {"Halakhah", "Mishneh Torah", "Sefer Bench"}, 2, "[\"Perek\", \"Halakhah\"]",
               "[" + std::to_string(h) + "]", share(0.10, 83), false);
  }
  // The index comes last because each title call adds its entry to index_books. The stream is a
  // temporary, so the file is flushed and closed before the import starts.
  std::ofstream(root / "books.json")
      << "{\"base_url\": \"https://example.org/export\", \"books\": [\n"
      << tree.index_books << "]}";
  std::printf("tree: %.1f MB of JSON, largest file %.1f MB\n", tree.json_bytes / 1e6,
              tree.largest / 1e6);

  // Each round imports into a folder of its own and removes it afterwards, so no round finds an
  // earlier one's outputs.
  for (int round = 1; round <= 3; ++round) {
    const fs::path out = work / ("out" + std::to_string(round));
    // The time includes launching the program and waiting for it to end.
    const auto started = std::chrono::steady_clock::now();
    ChildProcess child({MEKOROT_IMPORT_BIN, "--from", root.string(), out.string()},
                       work.path.string(), {}, (work / "import.out").string(),
                       (work / "import.err").string());
    int status = 0;
    // wait4 fills this with the figures of this one child, whereas getrusage for children would
    // give the highest peak among all those waited for so far.
    rusage usage{};
    ::wait4(child.pid, &status, 0, &usage);
    // wait4 has already reaped the child, so its status is recorded here by hand; an end by signal
    // counts as 128 and takes the failure path below.
    child.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (*child.exit_status != 0) {
      std::printf("import failed: %s\n", read_file(work / "import.err").c_str());
      return 1;
    }
    std::size_t outputs = 0;
    // Counts only the files directly in the output folder, not those in subfolders.
    for (const auto& item : fs::directory_iterator(out)) {
      if (item.is_regular_file()) outputs += item.file_size();
    }
    // Linux gives ru_maxrss in kilobytes, hence the division by 1e3 where the byte counts are
    // divided by 1e6.
    const double peak_mb = usage.ru_maxrss / 1e3;
    // With the default size the largest input is just over 5 MB, so the budget is a little over 10
    // MB plus the outputs. It is printed beside the peak and does not affect the exit status.
    const double budget_mb = (2.0 * tree.largest + outputs) / 1e6;
    std::printf(
        "round %d: %.2f s (goal <= 10 s), %.0f MB/s of JSON; peak resident %.0f MB "
        "(budget 2 x largest input + outputs = %.0f MB); user %.2f s, system %.2f s\n",
        round, seconds, tree.json_bytes / 1e6 / seconds, peak_mb, budget_mb,
        usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6,
        usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6);
    fs::remove_all(out);
  }
  return 0;
}
