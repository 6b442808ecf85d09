/*
 * Reads links files in parallel and reduces them to one sorted list of passage pairs. A row's two
 * ends are resolved to ranges of passages through the shared LinkPlaces, and the ranges are
 * multiplied out into pairs. Workers share no output: a file fills its own FileLinks, with its own
 * type numbers. Those results are then joined in file order, and pairs given more than once are
 * reduced to one, so the outcome doesn't depend on which thread ran first.
 */
#include "import/link_filter.hpp"

#include <atomic>
#include <exception>
#include <filesystem>
#include <unordered_map>

#include "corpus/parallel_for.hpp"
#include "text/utf8.hpp"
#include "import/links_csv.hpp"

namespace {

// Compared with CoveredPassages::book, so it must agree with the numbering LinkPlaces gives the
// books.
constexpr std::uint32_t GEMARA = 3;
constexpr std::size_t MAX_THREADS = 8;

// What one file gives, with types numbered in the order it meets them.
struct FileLinks {
  // Until merged() renumbers them, the type in these links is an index into this file's own types.
  std::vector<BookLink> links;
  std::vector<std::string> types;
  std::size_t malformed = 0, not_held = 0, too_wide = 0;
  std::string first_skipped;
  std::exception_ptr failure;
};

// Holds references to the path, the places and the result, which must outlive it.
class FileFilter {
 public:
  FileFilter(const std::string& path, const LinkPlaces& places, FileLinks& out)
      : path_(path), places_(places), out_(out) {}

  void run() {
    LinksCsv csv(path_);
    LinksCsvRecord record;
    while (csv.next(record)) take(record);
  }

 private:
  const std::string& path_;
  const LinkPlaces& places_;
  FileLinks& out_;
  std::unordered_map<std::string, std::uint32_t> type_numbers_;

  void skip(std::size_t& counter, const LinksCsvRecord& record) {
    ++counter;
    if (out_.first_skipped.empty()) {
      out_.first_skipped = std::filesystem::path(path_).filename().string() + " line " +
                           std::to_string(record.number + 1);
    }
  }

  std::uint32_t type_number(std::string type) {
    // The current size of types is the number a new type gets; for a known type emplace changes
    // nothing and the earlier number is returned. The text is read back from the map because the
    // argument may have been moved from.
    const auto [it, added] =
        type_numbers_.emplace(std::move(type), static_cast<std::uint32_t>(out_.types.size()));
    if (added) out_.types.push_back(it->first);
    return it->second;
  }

  void take(const LinksCsvRecord& record) {
    if (record.fields.size() != 7) return skip(out_.malformed, record);
    CoveredPassages a, b;
    std::string_view address_a, address_b;
    // A row about a title outside the import, or within one book, is no error and is passed over
    // uncounted. Testing this before resolving keeps the skip counts to rows that matter to the
    // import.
    if (!places_.title_of(record.fields[0], a, address_a) ||
        !places_.title_of(record.fields[1], b, address_b) || a.book == b.book) {
      return;
    }
    const Citation first = places_.resolve(address_a, a);
    const Citation second = places_.resolve(address_b, b);
    // Malformed is tested before not held, so a row with one end of each kind is counted once, as
    // malformed.
    if (first == Citation::malformed || second == Citation::malformed) {
      return skip(out_.malformed, record);
    }
    if (first == Citation::not_held || second == Citation::not_held) {
      return skip(out_.not_held, record);
    }
    if (find_invalid_utf8(record.fields[2])) return skip(out_.malformed, record);
    // Widened before multiplying, so the product is taken in std::size_t. Ranges of 64 and 64
    // passages make 4096 pairs and are kept; 65 and 64 make 4160 and are skipped.
    if (std::size_t(a.end - a.first) * (b.end - b.first) > MAX_ROW_LINKS) {
      return skip(out_.too_wide, record);
    }
    // With the lower book first, a link written in either direction gets the same key, which
    // keep_each_pair_once relies on to find duplicates.
    if (a.book > b.book) std::swap(a, b);
    std::string type = link_type(record.fields[2]);
    // Worked out before the type is moved away on the next line.
    const bool commentary = type == "commentary";
    const std::uint32_t number = type_number(std::move(type));
    for (std::uint32_t x = a.first; x < a.end; ++x) {
      for (std::uint32_t y = b.first; y < b.end; ++y) {
        // Drops the single pair, not the row: other passages the same row covers are still linked.
        if (commentary && given_by_places(a, x, b, y)) continue;
        out_.links.push_back(
            {static_cast<std::uint32_t>(a.book), x, static_cast<std::uint32_t>(b.book), y, number});
      }
    }
  }

  // A comment of Rashi or Tosafot on the Gemara passage its place lies in.
  bool given_by_places(const CoveredPassages& a, std::uint32_t x, const CoveredPassages& b,
                       std::uint32_t y) const {
    // The Gemara may be at either end, as the swap in take() orders the ends by book number alone.
    if (a.book == GEMARA) return places_.explained_passage(b.title, y) == x;
    if (b.book == GEMARA) return places_.explained_passage(a.title, x) == y;
    return false;
  }
};

std::vector<FileLinks> filter_files(const std::vector<std::string>& files,
                                    const LinkPlaces& places) {
  // Sized before the work starts, so threads write to separate elements and need no lock.
  std::vector<FileLinks> results(files.size());
  std::atomic<bool> failed{false};
  parallel_for(files.size(), 1, MAX_THREADS, [&](std::size_t begin, std::size_t end, std::size_t) {
    // After a failure no further file is started, as the whole result will be thrown away; files
    // already being read run on.
    for (std::size_t i = begin; i < end && !failed; ++i) {
      try {
        FileFilter(files[i], places, results[i]).run();
      } catch (...) {
        results[i].failure = std::current_exception();
        failed = true;
      }
    }
  });
  // The first file's failure, whichever run met it first.
  for (const FileLinks& result : results) {
    if (result.failure) std::rethrow_exception(result.failure);
  }
  return results;
}

// The files' links in file order, with their types numbered once for all.
FilteredLinks merged(std::vector<FileLinks> results) {
  FilteredLinks all;
  std::unordered_map<std::string, std::uint32_t> numbers;
  for (FileLinks& file : results) {
    std::vector<std::uint32_t> renumbered;
    for (std::string& type : file.types) {
      // If the first file has types "commentary" and "quotation" and the second just "quotation",
      // the second file's number 0 becomes 1.
      const auto [it, added] = numbers.emplace(type, static_cast<std::uint32_t>(all.types.size()));
      if (added) all.types.push_back(std::move(type));
      renumbered.push_back(it->second);
    }
    for (BookLink& link : file.links) {
      link.type = renumbered[link.type];
      all.links.push_back(link);
    }
    file.links = {};
    all.malformed += file.malformed;
    all.not_held += file.not_held;
    all.too_wide += file.too_wide;
    if (all.first_skipped.empty()) all.first_skipped = file.first_skipped;
  }
  return all;
}

// Each pair of passages once: the first row's type, but that a type replaces none.
void keep_each_pair_once(FilteredLinks& all) {
  // The sort must be stable: rows with equal keys stay in file order, so the first of a run is the
  // first row read.
  std::stable_sort(all.links.begin(), all.links.end(),
                   [](const BookLink& x, const BookLink& y) { return x.key() < y.key(); });
  std::vector<BookLink> once;
  for (const BookLink& link : all.links) {
    if (!once.empty() && once.back().key() == link.key()) {
      // Types "", "quotation", "commentary" for one pair leave "quotation": the empty one gives
      // way, and after that the type stands.
      if (all.types[once.back().type].empty()) once.back().type = link.type;
    } else {
      once.push_back(link);
    }
  }
  all.links = std::move(once);
}

}  // namespace

std::string link_type(std::string_view connection_type) {
  std::string type;
  for (const char c : connection_type) {
    // As unsigned, the bytes of non-ASCII letters are 0x80 or more and pass through unchanged; a
    // signed char would make them negative and so below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    type += byte < 0x20 || byte == 0x7f ? ' '
            : (c >= 'A' && c <= 'Z')    ? static_cast<char>(c - 'A' + 'a')
                                        : c;
  }
  const std::size_t first = type.find_first_not_of(' ');
  // A type of nothing but blanks and control characters becomes empty, the one kind a later row
  // may replace.
  if (first == std::string::npos) return "";
  return type.substr(first, type.find_last_not_of(' ') - first + 1);
}

FilteredLinks filter_links(const std::vector<std::string>& files, const LinkPlaces& places) {
  // Merging comes first because duplicates can lie in different files, and their types can be
  // looked up together only once they share one numbering.
  FilteredLinks all = merged(filter_files(files, places));
  keep_each_pair_once(all);
  return all;
}
