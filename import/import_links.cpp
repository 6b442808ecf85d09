/*
 * Finds the export's numbered links files, fetches the ones missing from a local root, and turns
 * them into links with a report of what was dropped. Index entries and folder entries pass through
 * the same name test and the same numeric sort, so both sides agree on what a links file is.
 * Fetching has to come before listing, since the listing sees just what is on disk. Progress and
 * skipped rows go to stderr.
 */
#include "import/import_links.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>

#include "import/download.hpp"
#include "import/links_csv.hpp"
#include "import/regular_file.hpp"

namespace fs = std::filesystem;

namespace {

// The export's links come to about 650 MB in 16 files.
constexpr double LINKS_MB_PER_FILE = 650.0 / 16;

// N of links/links{N}.csv, or -1 for any other path.
long links_file_number(const std::string& path) {
  constexpr std::string_view head = "links/links", tail = ".csv";
  const std::string_view p = path;
  // The size test refuses "links/links.csv", which has no number. For "links/links12.csv", 17
  // characters less 11 and 4 leave the two digits.
  if (!p.starts_with(head) || !p.ends_with(tail) || p.size() == head.size() + tail.size()) {
    return -1;
  }
  const std::string_view digits = p.substr(head.size(), p.size() - head.size() - tail.size());
  // Six digits at most keep std::stol within the range of a long, so a strange name gives -1 and
  // not an exception.
  if (digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return -1;
  return std::stol(std::string(digits));
}

// By number, links2.csv comes before links10.csv, which a sort by name would turn round. The order
// matters: filter_links lets the earlier file decide a pair's type.
std::vector<std::string> by_number(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return links_file_number(a) < links_file_number(b);
  });
  return paths;
}

}  // namespace

bool can_have_links(const std::vector<std::string>& books) {
  auto has = [&books](const char* book) {
    return books.empty() || std::find(books.begin(), books.end(), book) != books.end();
  };
  return has("gemara") && (has("rambam") || has("shulchan_aruch"));
}

std::vector<std::string> links_files(const std::string& root) {
  std::vector<std::string> relative;
  std::error_code error;
  // With an error code, a links folder that can't be opened gives an empty range, and so no files,
  // where the plain constructor would throw.
  for (const auto& item : fs::directory_iterator(fs::path(root) / "links", error)) {
    const std::string path = "links/" + item.path().filename().string();
    if (links_file_number(path) >= 0) relative.push_back(path);
  }
  std::vector<std::string> files;
  for (const std::string& path : by_number(relative)) {
    // A named pipe or a folder in a links file's place is refused, naming it.
    regular_file_exists(root + "/" + path);
    files.push_back(root + "/" + path);
  }
  return files;
}

void fetch_links_files(const ExportIndex& index, const std::string& base, const std::string& root) {
  std::vector<std::string> listed;
  for (const std::string& path : index.special_files) {
    if (links_file_number(path) >= 0) listed.push_back(path);
  }
  if (listed.empty()) {
    std::cerr << "mekorot-import: the export's index lists no links files; importing without links"
              << std::endl;
    return;
  }
  std::vector<Download> downloads;
  for (const std::string& path : by_number(listed)) {
    const std::string local = root + "/" + path;
    // A file that is there but not whole is fetched again, so a download cut short doesn't pass
    // for a finished one.
    if (!regular_file_exists(local) || !is_whole_links_csv(local)) {
      downloads.push_back({export_url(base, path), local, path, true});
    }
  }
  if (downloads.empty()) return;
  // The size is an estimate from the average file: 3 files to fetch are announced as about 122 MB.
  std::fprintf(stderr,
               "mekorot-import: the links among the books: %zu files of the export, about %.0f MB "
               "to download (--no-links leaves them out)\n",
               downloads.size(), LINKS_MB_PER_FILE * static_cast<double>(downloads.size()));
  std::fflush(stderr);
  // A file the storage lacks is named, by its path under root, and the import goes on without it.
  for (const std::string& path : download_files(downloads)) {
    std::cerr << "mekorot-import: the export has no " << fs::relative(path, root).string()
              << " (404)" << std::endl;
  }
}

FilteredLinks read_links(const std::vector<std::string>& files, const LinkPlaces& places) {
  FilteredLinks links = filter_links(files, places);
  // Rows that don't join two different imported books are in none of these counts, so they raise
  // no message.
  const std::size_t skipped = links.malformed + links.not_held + links.too_wide;
  if (skipped > 0) {
    std::cerr << "mekorot-import: skipped " << skipped << " rows of the links files ("
              << links.malformed << " malformed, " << links.not_held
              << " naming a place the import does not hold, " << links.too_wide
              << " linking more than " << MAX_ROW_LINKS
              << " pairs of passages; the first: " << links.first_skipped << ")" << std::endl;
  }
  return links;
}
