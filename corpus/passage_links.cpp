/*
 * Reads a tab-separated file of links between passages of different books and builds, per book, an
 * index from a passage to the passages linked with it. The text goes from read_links_file to
 * Parser, which turns it line by line into a Parsed, and from_both_ends makes the offset and
 * target arrays of that. A fault in the format is thrown as Damaged and caught in
 * load_passage_links, which then gives no links at all, while I/O errors pass on to the caller. A
 * book whose digest differs is only marked stale and loses its own links.
 */
#include "corpus/passage_links.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iostream>
#include <optional>
#include <unordered_map>

#include "corpus/file_io.hpp"
#include "corpus/passage_refs.hpp"
#include "corpus/text_file.hpp"

namespace {

constexpr std::size_t BOOKS = BOOK_FILES.size();
constexpr std::string_view TEXT_LINE = "#text ";

// What makes the whole file unusable, said after its name.
struct Damaged {
  std::string what;
};

[[noreturn]] void damaged(std::size_t line, const std::string& what) {
  throw Damaged{"line " + std::to_string(line) + ": " + what};
}

// One link line with its books as rows and its type as an index into Parsed::types. The byte-wide
// rows need BOOK_FILES to have at most 256 entries.
struct Link {
  std::uint8_t book_a, book_b;
  std::uint32_t at_a, at_b, type;
};

// The file's lines as the reader meets them.
struct Lines {
  std::string_view rest;
  std::size_t number = 0;

  // Gives false only at the exact end of the text. A last line without its line feed is damage, so
  // a file cut off within a line is refused, not read short. The lines are views into the text
  // given to Parser, which must outlive the parsing.
  bool next(std::string_view& line) {
    if (rest.empty()) return false;
    ++number;
    const std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) damaged(number, "does not end in a line feed");
    line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    if (line.empty()) damaged(number, "is blank");
    return true;
  }
};

std::optional<std::uint64_t> hex_digest(std::string_view s) {
  std::uint64_t digest = 0;
  // from_chars would also take capitals and stop early at a foreign character, so form is checked
  // first. Sixteen hex digits then fill 64 bits exactly and cannot overflow, which is why its
  // result is not looked at.
  if (s.size() != 16 || s.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return std::nullopt;
  }
  std::from_chars(s.data(), s.data() + s.size(), digest, 16);
  return digest;
}

// A position as the file writes it: decimal, no sign, no leading zero.
std::optional<std::uint32_t> position(std::string_view s) {
  // "0" passes, "007" does not.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), n);
  // 4294967296 overflows and sets error; "12x" parses as 12 but leaves end short of the field's
  // end.
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // char may be signed, and the bytes of Hebrew letters would then be negative and count as
    // below 0x20.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

struct Parsed {
  std::array<bool, BOOKS> named{};  // has its #text line
  std::array<bool, BOOKS> stale{};  // its #text digest is not that of its passages
  std::vector<Link> links;          // of books that are not stale
  std::vector<std::string> types;
};

class Parser {
 public:
  Parser(std::string_view text, std::span<const std::span<const std::string_view>> books)
      : lines_{text}, books_(books) {}

  // Moves parsed_ out at the end, so a Parser serves for one call.
  Parsed parse() {
    std::string_view line;
    if (!lines_.next(line) || line != LINKS_HEADER) {
      throw Damaged{"does not begin with the line \"" + std::string(LINKS_HEADER) + "\""};
    }
    bool links_begun = false;
    while (lines_.next(line)) {
      if (line.starts_with(TEXT_LINE)) {
        // link_line needs to know for both books whether they are named and stale, so their #text
        // lines have to come first.
        if (links_begun) damaged(lines_.number, "a #text line after the links");
        text_line(line.substr(TEXT_LINE.size()));
      } else {
        links_begun = true;
        link_line(line);
      }
    }
    return std::move(parsed_);
  }

 private:
  std::size_t known_book(std::string_view key) const {
    const std::size_t row = book_row(key);
    if (row == BOOKS) damaged(lines_.number, "\"" + std::string(key) + "\" is not a book");
    return row;
  }

  void text_line(std::string_view rest) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) damaged(lines_.number, "a #text line without a digest");
    const std::size_t row = known_book(rest.substr(0, space));
    const auto digest = hex_digest(rest.substr(space + 1));
    if (!digest) damaged(lines_.number, "a digest that is not 16 lowercase hex digits");
    if (parsed_.named[row]) damaged(lines_.number, "a second #text line of its book");
    parsed_.named[row] = true;
    // A book that is not there is compared as one with no passages, so a digest made from its real
    // text marks it stale and the file's other links still load.
    parsed_.stale[row] =
        *digest !=
        places_text_digest(books_.size() > row ? books_[row] : std::span<const std::string_view>());
  }

  std::uint32_t at_in(std::size_t row, std::string_view field) const {
    const auto at = position(field);
    if (!at) damaged(lines_.number, "\"" + std::string(field) + "\" is not a position");
    const std::size_t size = books_.size() > row ? books_[row].size() : 0;
    // Positions in a stale book belong to another text, so they are not held against the present
    // size; link_line drops those links. For other books this bound is what lets from_both_ends
    // index by position unchecked.
    if (!parsed_.stale[row] && *at >= size) {
      damaged(lines_.number, "position " + std::to_string(*at) + " is past the " +
                                 std::to_string(size) + " passages of " +
                                 std::string(BOOK_FILES[row].key));
    }
    return *at;
  }

  // Numbers the types in order of first appearance: the types x, y, x give 0, 1, 0. A type met
  // only in dropped links still gets its entry.
  std::uint32_t type_of(std::string_view type) {
    if (has_control(type)) damaged(lines_.number, "a type with a control character");
    const auto [it, added] =
        type_rows_.try_emplace(std::string(type), static_cast<std::uint32_t>(parsed_.types.size()));
    if (added) parsed_.types.emplace_back(type);
    return it->second;
  }

  void link_line(std::string_view line) {
    std::array<std::string_view, 5> fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // The last field takes the whole rest of the line, tabs included, which is how a sixth field
      // shows up below. Its tab + 1 lies one past the end, hence the min when the prefix is
      // removed.
      const std::size_t tab = i + 1 < fields.size() ? line.find('\t') : line.size();
      if (tab == std::string_view::npos) damaged(lines_.number, "a link of fewer than five fields");
      fields[i] = line.substr(0, tab);
      line.remove_prefix(std::min(line.size(), tab + 1));
    }
    if (fields[4].find('\t') != std::string_view::npos) {
      damaged(lines_.number, "a link of more than five fields");
    }
    const std::size_t a = known_book(fields[0]), b = known_book(fields[2]);
    if (a == b) damaged(lines_.number, "a link within one book");
    for (const std::size_t row : {a, b}) {
      if (!parsed_.named[row]) {
        damaged(lines_.number, std::string(BOOK_FILES[row].key) + " has no #text line");
      }
    }
    const std::uint32_t at_a = at_in(a, fields[1]), at_b = at_in(b, fields[3]);
    const std::uint32_t type = type_of(fields[4]);
    // Dropped only after each field was checked, so a malformed line damages the file even when
    // its book is stale.
    if (parsed_.stale[a] || parsed_.stale[b]) return;
    parsed_.links.push_back(
        {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), at_a, at_b, type});
  }

  Lines lines_;
  std::span<const std::span<const std::string_view>> books_;
  Parsed parsed_;
  std::unordered_map<std::string, std::uint32_t> type_rows_;
};

bool before(const PassageLinks::Target& x, const PassageLinks::Target& y) {
  return x.book != y.book ? x.book < y.book : x.at < y.at;
}

// Each link from both ends, in a counting sort by passage; then each passage's targets in order,
// each passage once (the first line that names it keeps its type).
PassageLinks from_both_ends(const Parsed& parsed,
                            std::span<const std::span<const std::string_view>> books) {
  PassageLinks out;
  out.types = parsed.types;
  if (parsed.links.empty()) return out;
  for (const Link& l : parsed.links) {
    for (const std::size_t row : {l.book_a, l.book_b}) {
      if (out.first[row].empty()) out.first[row].assign(books[row].size() + 1, 0);
    }
    // Counted one slot after the passage, so that the running sums below turn counts into starts.
    // Three passages with 2, 0 and 1 targets are counted as 0, 2, 0, 1 and become 0, 2, 2, 3:
    // passage 2 has the targets from 2 up to 3.
    ++out.first[l.book_a][l.at_a + 1];
    ++out.first[l.book_b][l.at_b + 1];
  }
  std::array<std::vector<std::uint32_t>, BOOKS> next;
  for (std::size_t row = 0; row < BOOKS; ++row) {
    auto& first = out.first[row];
    for (std::size_t i = 1; i < first.size(); ++i) first[i] += first[i - 1];
    if (!first.empty()) out.targets[row].resize(first.back());
    // A separate copy serves as write cursors, since first must keep the starts while the targets
    // are filled in.
    next[row].assign(first.begin(), first.end());
  }
  for (const Link& l : parsed.links) {
    out.targets[l.book_a][next[l.book_a][l.at_a]++] = {l.at_b, l.type, l.book_b};
    out.targets[l.book_b][next[l.book_b][l.at_b]++] = {l.at_a, l.type, l.book_a};
  }
  for (std::size_t row = 0; row < BOOKS; ++row) {
    auto& first = out.first[row];
    auto& targets = out.targets[row];
    std::uint32_t kept = 0;
    for (std::size_t at = 0; at + 1 < first.size(); ++at) {
      const auto begin = targets.begin() + first[at], end = targets.begin() + first[at + 1];
      // Stable, because targets of the same book and position compare equal and must stay in file
      // order for the first line's type to win.
      std::stable_sort(begin, end, before);
      // Overwritten only after begin and end were taken from the old starts; first[at + 1] is
      // still old for the next round. If the two targets of the first passage above are the same,
      // 0, 2, 2, 3 becomes 0, 1, 1, 2.
      first[at] = kept;
      for (auto t = begin; t != end; ++t) {
        // kept never runs ahead of t, so the packing overwrites no entry still to be read, and t -
        // 1 still holds its sorted value here.
        if (t != begin && !before(*(t - 1), *t)) continue;
        targets[kept++] = *t;
      }
    }
    if (!first.empty()) first.back() = kept;
    targets.resize(kept);
    targets.shrink_to_fit();
  }
  return out;
}

std::string read_links_file(const std::string& path) {
  const FileDescriptor file(open_without_waiting(path));
  if (file.fd < 0) throw_file_error("cannot open", path, errno);
  const std::uint64_t size = regular_file_size(file.fd, path);
  // Checked before the buffer is made, so an oversized file costs no memory.
  if (size > MAX_LINKS_FILE_BYTES) {
    throw Damaged{"holds " + std::to_string(size) + " bytes, more than " +
                  std::to_string(MAX_LINKS_FILE_BYTES) + " a links file may"};
  }
  std::string bytes(size, '\0');
  if (!read_all(file.fd, bytes.data(), bytes.size(), 0)) {
    throw_file_error("cannot read", path, errno ? errno : EIO);
  }
  return bytes;
}

}  // namespace

std::size_t book_row(std::string_view key) {
  for (std::size_t row = 0; row < BOOKS; ++row) {
    if (BOOK_FILES[row].key == key) return row;
  }
  return BOOKS;
}

PassageLinks load_passage_links(const std::string& path,
                                std::span<const std::span<const std::string_view>> books) {
  if (!path_exists(path)) return {};
  try {
    const std::string text = read_links_file(path);
    // Parsed holds numbers and its own strings, no views, so the links do not depend on text once
    // this returns.
    const Parsed parsed = Parser(text, books).parse();
    for (std::size_t row = 0; row < BOOKS; ++row) {
      if (!parsed.stale[row]) continue;
      std::cerr << "mekorot: " << path << " was made for another text of " << BOOK_FILES[row].key
                << " (was the book imported again meanwhile?); its links to " << BOOK_FILES[row].key
                << " are left out" << std::endl;
    }
    return from_both_ends(parsed, books);
  } catch (const Damaged& d) {
    std::cerr << "mekorot: " << path << " " << d.what << "; the books answer without its links"
              << std::endl;
    return {};
  }
}
