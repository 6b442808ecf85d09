// The links among the five whole works, filtered from an export-shaped tree of links files made by
// the benchmark: 16 files, about 4 million rows and 650 MB, of which the five works' share is the
// export's (27,600 rows of the Mishneh Torah with the Bavli, 15,900 of the Shulchan Arukh, the
// comments of Rashi and Tosafot on their segments, and the rest to other works). The titles and
// places are those of the shared texts' places files, spread over works of the whole works' size.
// Reports, with the files in the page cache, the time of reading them once against the filter's
// (goal: at most 1.5 times), the filter's peak resident memory (goal: at most 100 MB) and the
// size of links.tsv (goal: at most 5 MB).
// Run: build/bench/bench_import_links [rows in millions]
// (--tree DIR MILLIONS only writes a tree; --filter DIR OUT filters one, as the benchmark does.)

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "corpus/file_io.hpp"
#include "import/import_links.hpp"
#include "import/link_filter.hpp"
#include "import/link_places.hpp"
#include "import/links_csv.hpp"
#include "import/links_file.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path SHARED = MEKOROT_SHARED_DIR "/corpus";
constexpr std::size_t FILES = 16;

// A work of the whole works: its title, its structure and how many sections and units it has.
struct Work {
  std::size_t book;
  std::string title;
  std::vector<AddressType> types;
  std::size_t sections, units, comments;  // comments: per unit, for depth 3
};

// The title of each book in the shared places (the part before its address), or "".
std::string shared_title(const std::string& book) {
  std::ifstream refs(SHARED / (book + ".refs"));
  std::string line;
  while (std::getline(refs, line) && line.starts_with("#")) {
  }
  const std::string place = line.substr(0, line.find('\t'));
  const std::size_t space = place.rfind(' ');
  return space == std::string::npos ? "" : place.substr(0, space);
}

// Suffixes that keep the works apart without a digit, which would read as an address.
std::string nth(const std::string& title, std::size_t n) {
  std::string suffix;
  for (std::size_t k = n; k > 0; k /= 26) suffix += static_cast<char>('A' + k % 26);
  return n == 0 ? title : title + " " + suffix;
}

std::vector<Work> whole_works() {
  const std::string gemara = shared_title("gemara"), rashi = shared_title("rashi"),
                    tosafot = shared_title("tosafot"), sa = shared_title("shulchan_aruch"),
                    rambam = shared_title("rambam");
  const auto talmud = AddressType::talmud, integer = AddressType::integer;
  std::vector<Work> works;
  // Rashi (160,000), the Shulchan Aruch (14,000), the Rambam (15,000), the Gemara (150,000),
  // Tosafot (35,000), in book order.
  for (std::size_t t = 0; t < 37; ++t) {
    works.push_back({0, nth(rashi, t), {talmud, integer, integer}, 270, 15, 1});
  }
  for (std::size_t t = 0; t < 4; ++t)
    works.push_back({1, nth(sa, t), {integer, integer}, 700, 5, 0});
  for (std::size_t t = 0; t < 83; ++t) {
    works.push_back({2, nth(rambam, t), {integer, integer}, 10, 18, 0});
  }
  for (std::size_t t = 0; t < 37; ++t) {
    works.push_back({3, nth(gemara, t), {talmud, integer}, 270, 15, 0});
  }
  for (std::size_t t = 0; t < 37; ++t) {
    works.push_back({4, nth(tosafot, t), {talmud, integer, integer}, 270, 3, 1});
  }
  return works;
}

std::string amud(std::size_t index) {
  return std::to_string(index / 2 + 2) + (index % 2 ? "b" : "a");
}

LinkPlaces full_size_places(const std::vector<Work>& works) {
  LinkPlaces places;
  for (const Work& w : works) {
    places.add_title(w.book, w.title, w.types);
    for (std::size_t s = 0; s < w.sections; ++s) {
      for (std::size_t u = 0; u < w.units; ++u) {
        const std::size_t section = w.types[0] == AddressType::talmud ? s + 2 : s;
        Place place{{section, u}, u};
        if (w.types.size() == 3) place = {{section, u, 0}, 0};
        places.add_passage(place);
      }
    }
  }
  places.finish();
  return places;
}

std::string quoted(const std::string& s) {
  return s.find(',') == std::string::npos ? s : "\"" + s + "\"";
}

// One row: the two places, the type, and the columns the export adds (titles, categories).
std::string row(const std::string& a, const std::string& b, const std::string& type) {
  const std::string title_a = a.substr(0, a.rfind(' ')), title_b = b.substr(0, b.rfind(' '));
  return quoted(a) + "," + quoted(b) + "," + type + "," + quoted(title_a) + "," + quoted(title_b) +
         ",Talmud,Commentary\n";
}

struct Rows {
  std::vector<Work> works;
  std::mt19937 random{20260412};

  const Work& pick(std::size_t book) {
    for (;;) {
      const Work& w = works[random() % works.size()];
      if (w.book == book) return w;
    }
  }
  std::string place(const Work& w) {
    const std::size_t s = random() % w.sections, u = random() % w.units;
    const std::string section = w.types[0] == AddressType::talmud ? amud(s) : std::to_string(s + 1);
    if (w.types.size() == 3) return w.title + " " + section + ":" + std::to_string(u + 1) + ":1";
    return w.title + " " + section + ":" + std::to_string(u + 1);
  }
  // A place of another work, often one that comments on or quotes one of the five.
  std::string other() {
    static const char* const OTHERS[] = {
        "Kessef Mishneh on ",    "Mishnah Berurah on ", "Rashba on ",      "Genesis", "Leviticus",
        "Chiddushei Ramban on ", "Magen Avraham on ",   "Sefer HaChinukh", "Rosh on "};
    const std::string other = OTHERS[random() % std::size(OTHERS)];
    if (!other.ends_with(' ')) return other + " " + std::to_string(random() % 50 + 1) + ":1";
    return other + place(works[random() % works.size()]);
  }
  std::string next() {
    const std::size_t r = random() % 1000;
    if (r < 7) return row(place(pick(2)), place(pick(3)), "ein mishpat / ner mitsvah");
    if (r < 11) return row(place(pick(1)), place(pick(3)), "ein mishpat / ner mitsvah");
    if (r < 52) {  // Rashi or Tosafot on their own segment
      const Work& c = pick(r < 45 ? 0 : 4);
      const std::string comment = place(c);
      const std::string on = comment.substr(comment.find(" on ") + 4);
      return row(on.substr(0, on.rfind(':')), comment, "commentary");
    }
    if (r < 500) return row(place(works[random() % works.size()]), other(), "");
    return row(other(), other(), r % 2 ? "commentary" : "quotation");
  }
};

std::vector<std::string> make_tree(const fs::path& root, std::size_t rows) {
  fs::create_directories(root / "links");
  Rows maker{whole_works()};
  std::vector<std::string> files;
  for (std::size_t f = 0; f < FILES; ++f) {
    const std::string path = (root / "links" / ("links" + std::to_string(f) + ".csv")).string();
    std::string text = std::string(LINKS_CSV_HEADER) + "\n";
    for (std::size_t i = 0; i < rows / FILES; ++i) text += maker.next();
    write_file_flushed(path, text);
    files.push_back(path);
  }
  return files;
}

// Seconds for one plain read of every byte of the files.
double read_once(const std::vector<std::string>& files) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<char> buffer(1 << 20);
  std::size_t bytes = 0;
  for (const std::string& path : files) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY));
    for (ssize_t got; (got = ::read(file.fd, buffer.data(), buffer.size())) > 0;) bytes += got;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  if (bytes == 0) std::abort();
  return took.count();
}

// In a process of its own: the places of the whole works, the filter, links.tsv.
int filter_child(const fs::path& root, const fs::path& out) {
  const LinkPlaces places = full_size_places(whole_works());
  const auto started = std::chrono::steady_clock::now();
  const FilteredLinks links = filter_links(links_files(root.string()), places);
  std::array<std::optional<std::uint64_t>, 5> digests{1, 2, 3, 4, 5};
  write_file_flushed(out.string(), links_file_text(links, digests));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  // VmHWM, not getrusage: the peak the kernel keeps across exec would be the parent's.
  std::ifstream status("/proc/self/status");
  long peak_kb = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) peak_kb = std::stol(line.substr(6));
  }
  std::printf("%.3f %ld %zu\n", took.count(), peak_kb, links.links.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--filter") return filter_child(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--tree") {  // a tree to profile the filter on
    make_tree(argv[2], static_cast<std::size_t>(std::stod(argv[3]) * 1e6));
    return 0;
  }
  if (!fs::exists(SHARED / "gemara.refs") || !fs::exists(SHARED / "rambam.refs")) {
    std::printf("skipped: the shared texts' places (%s) are not here\n", SHARED.c_str());
    return 0;
  }
  const double millions = argc > 1 ? std::stod(argv[1]) : 4.0;
  TempDir tree;
  const auto files = make_tree(tree.path, static_cast<std::size_t>(millions * 1e6));
  std::uintmax_t bytes = 0;
  for (const auto& f : files) bytes += fs::file_size(f);
  read_once(files);  // into the page cache
  double read = 1e300;
  for (int i = 0; i < 3; ++i) read = std::min(read, read_once(files));
  double filter = 1e300;
  long rss = 0;
  std::size_t links = 0;
  const fs::path out = tree / "links.tsv";
  for (int i = 0; i < 3; ++i) {
    TempDir logs;
    ChildProcess child({"/proc/self/exe", "--filter", tree.path.string(), out.string()},
                       logs.path.string(), {}, (logs / "out").string(), (logs / "err").string());
    if (child.wait_exit(std::chrono::minutes(5)) != 0) {
      std::fprintf(stderr, "the filter failed: %s\n", read_file(logs / "err").c_str());
      return 1;
    }
    double seconds = 0;
    long kb = 0;
    std::istringstream(read_file(logs / "out")) >> seconds >> kb >> links;
    filter = std::min(filter, seconds);
    rss = std::max(rss, kb);
  }
  std::printf("links files: %zu, %.0f MB, %.1f million rows\n", files.size(), bytes / 1e6,
              millions);
  std::printf("read once: %.3f s; filter: %.3f s (%.2f times; goal at most 1.5)\n", read, filter,
              filter / read);
  std::printf("filter's peak resident memory: %.1f MB (goal at most 100)\n", rss / 1024.0);
  std::printf("links.tsv: %zu links, %.2f MB (goal at most 5)\n", links, fs::file_size(out) / 1e6);
  return 0;
}
