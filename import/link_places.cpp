/*
 * Maps a citation such as "Berakhot 5b:3" to positions of passages within a book. Titles come in
 * first, each followed by its own passages, because add_passage writes to the title added last;
 * finish then ties commentary titles to Gemara titles by name. A lookup splits the citation into a
 * name and an address, parses the address into indices from 0, and searches the title's flat
 * arrays of starts and lasts by halving, so passages must be added in ascending order.
 */
#include "import/link_places.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "corpus/books.hpp"

namespace {

// A position in BOOK_FILES order, like the 0 and 4 below: reordering that table means changing all
// three.
constexpr std::size_t GEMARA = 3;

bool is_commentary_book(std::size_t book) { return book == 0 || book == 4; }  // Rashi, Tosafot

// One level of an address in the export's form ("5b", "12") as its index from 0.
bool parse_level(AddressType type, std::string_view text, std::uint32_t& index) {
  std::uint32_t n = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, n);
  // Addresses count from 1, so 0 is refused before n - 1 could wrap around. A number too large for
  // 32 bits arrives here as an error.
  if (error != std::errc() || n == 0 || stop == text.data()) return false;
  if (type == AddressType::integer) {
    index = n - 1;
    return stop == end;
  }
  // Exactly one letter must follow the number; the length is tested first so that *stop is not
  // read past the text. The bound on n keeps the doubled index within 32 bits. "5a" gives (5 - 1)
  // * 2 = 8 and "5b" gives 9.
  if (stop + 1 != end || (*stop != 'a' && *stop != 'b') || n > UINT32_MAX / 2) return false;
  index = (n - 1) * 2 + (*stop == 'b');
  return true;
}

// "5b:3" into its levels, from level `offset` of the title's structure on.
bool parse_levels(const std::vector<AddressType>& types, std::string_view text, std::size_t offset,
                  std::uint32_t* at, std::size_t& size) {
  size = 0;
  for (;;) {
    const std::size_t colon = text.find(':');
    // Too many levels make the address malformed. The test also keeps writes inside at, since
    // add_title leaves no title with more than MAX_DEPTH types.
    if (offset + size >= types.size() ||
        !parse_level(types[offset + size], text.substr(0, colon), at[size])) {
      return false;
    }
    ++size;
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
  }
}

}  // namespace

std::size_t book_number(std::string_view key) {
  for (std::size_t i = 0; i < BOOK_FILES.size(); ++i) {
    if (BOOK_FILES[i].key == key) return i;
  }
  throw std::invalid_argument("unknown book " + std::string(key));
}

void LinkPlaces::add_title(std::size_t book, std::string title, std::vector<AddressType> types) {
  if (rows_.size() <= book) rows_.resize(book + 1, 0);
  if (types.empty() || types.size() > MAX_DEPTH) types.clear();  // not found by citations
  const auto number = static_cast<std::uint32_t>(titles_.size());
  // The name is copied here, before the push_back below moves it. When two titles share a name,
  // emplace keeps the number of the first.
  if (!types.empty()) by_name_.emplace(title, number);
  titles_.push_back({book, std::move(title), std::move(types), rows_[book], {}, {}, {}});
}

void LinkPlaces::add_passage(const Place& place) {
  // Needs an earlier add_title: back() on an empty vector is undefined.
  Title& title = titles_.back();
  // Counted even for a title without types, so that the first_row of later titles in the book
  // stays right.
  ++rows_[title.book];
  if (title.types.empty()) return;
  for (std::size_t i = 0; i < title.types.size(); ++i) {
    // Levels the place lacks become 0, so that each passage takes exactly depth entries and
    // passage p begins at p * depth.
    title.starts.push_back(static_cast<std::uint32_t>(i < place.first.size() ? place.first[i] : 0));
  }
  title.lasts.push_back(static_cast<std::uint32_t>(place.last));
}

void LinkPlaces::finish() {
  for (Title& title : titles_) {
    // Splits at the first " on ": "Rashi on Berakhot" looks up "Berakhot". This waits until all
    // titles are in, as the Gemara title may be added after its commentary.
    const std::size_t on = title.name.find(" on ");
    if (!is_commentary_book(title.book) || on == std::string::npos) continue;
    const auto explained = by_name_.find(std::string_view(title.name).substr(on + 4));
    if (explained != by_name_.end() && titles_[explained->second].book == GEMARA) {
      title.explains = explained->second;
    }
  }
}

bool LinkPlaces::parse_address(const Title& title, std::string_view text, Address& from,
                               Address& to) {
  const std::size_t dash = text.find('-');
  if (!parse_levels(title.types, text.substr(0, dash), 0, from.at, from.size)) return false;
  // An end with fewer levels than the start inherits the leading ones from this copy.
  to = from;
  if (dash == std::string_view::npos) return true;
  // "5b:3-4" ends at 5b:4, "5b:3-6a:2" at 6a:2: the end replaces the last levels of the start.
  const std::string_view end = text.substr(dash + 1);
  const std::size_t levels = static_cast<std::size_t>(std::count(end.begin(), end.end(), ':')) + 1;
  if (levels > from.size) return false;
  std::size_t size = 0;
  // "5b:3-4" has from {9, 2}; its end has one level, parsed at offset 1, giving to {9, 3}. The end
  // of "5b:3-6a:2" has two, parsed at offset 0, giving {10, 1}.
  if (!parse_levels(title.types, end, from.size - levels, to.at + from.size - levels, size)) {
    return false;
  }
  // A range that runs backwards, such as "5b:4-3", is malformed; equal ends are accepted.
  return !std::lexicographical_compare(to.at, to.at + to.size, from.at, from.at + from.size);
}

// Two binary searches give a half-open range. A passage from 5b:2 to 5b:4 has start {9, 1} and
// last 3; for 5b:3, {9, 2}, it neither ends before nor starts after, so it is covered. An address
// of size 0 compares equal to every passage and so yields the whole title.
std::pair<std::uint32_t, std::uint32_t> LinkPlaces::range(const Title& title, const Address& from,
                                                          const Address& to) const {
  const std::size_t depth = title.types.size();
  const auto passages = static_cast<std::uint32_t>(title.lasts.size());
  // The first `size` levels of a passage's first unit, or of its last one.
  auto compare = [&](std::uint32_t p, bool last_unit, const Address& a) {
    for (std::size_t i = 0; i < a.size; ++i) {
      // Only the deepest level differs between a passage's first and last unit here; the upper
      // levels are taken from its start for both.
      const std::uint32_t v =
          last_unit && i + 1 == depth ? title.lasts[p] : title.starts[p * depth + i];
      if (v != a.at[i]) return v < a.at[i] ? -1 : 1;
    }
    return 0;
  };
  std::uint32_t lo = 0, hi = passages;
  while (lo < hi) {  // the first passage that does not end before `from`
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (compare(mid, true, from) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  std::uint32_t end = passages;
  for (std::uint32_t a = lo; a < end;) {  // the first passage that starts after `to`
    const std::uint32_t mid = a + (end - a) / 2;
    if (compare(mid, false, to) <= 0) {
      a = mid + 1;
    } else {
      end = mid;
    }
  }
  return {lo, std::max(lo, end)};
}

bool LinkPlaces::title_of(std::string_view citation, CoveredPassages& covered,
                          std::string_view& address) const {
  std::string_view name = citation;
  address = {};
  const std::size_t space = citation.rfind(' ');
  // The last word is an address only when it starts with a digit; otherwise the whole citation is
  // looked up as a name. The address is a view into the citation and lives no longer than its
  // text.
  if (space != std::string_view::npos && space + 1 < citation.size() &&
      citation[space + 1] >= '0' && citation[space + 1] <= '9') {
    name = citation.substr(0, space);
    address = citation.substr(space + 1);
  }
  const auto found = by_name_.find(name);
  if (found == by_name_.end()) return false;
  covered = {titles_[found->second].book, 0, 0, found->second};
  return true;
}

Citation LinkPlaces::resolve(std::string_view address, CoveredPassages& covered) const {
  const Title& title = titles_[covered.title];
  Address from, to;
  // Without an address, from and to keep size 0 and the citation covers the whole title.
  if (!address.empty() && !parse_address(title, address, from, to)) return Citation::malformed;
  const auto [first, end] = range(title, from, to);
  if (first == end) return Citation::not_held;
  covered.first = title.first_row + first;
  covered.end = title.first_row + end;
  return Citation::covered;
}

Citation LinkPlaces::find(std::string_view citation, CoveredPassages& covered) const {
  std::string_view address;
  if (!title_of(citation, covered, address)) return Citation::outside;
  return resolve(address, covered);
}

std::optional<std::uint32_t> LinkPlaces::explained_passage(std::uint32_t title,
                                                           std::uint32_t at) const {
  const Title& comment = titles_[title];
  if (!comment.explains) return std::nullopt;
  const Title& gemara = titles_[*comment.explains];
  const std::size_t depth = comment.types.size();
  // A comment's address must be the Gemara's plus one level. This also turns away a commentary
  // whose types were cleared, before its empty starts are read.
  if (depth != gemara.types.size() + 1) return std::nullopt;
  Address place;
  place.size = depth - 1;
  // at is a position in the book and must belong to this title; starts is indexed from the title's
  // own first passage.
  const std::uint32_t p = at - comment.first_row;
  // Drops the comment's own number: "Rashi on Berakhot 2a:3:1" is {2, 2, 0}, and {2, 2} is
  // Berakhot 2a:3.
  std::copy_n(comment.starts.begin() + p * depth, place.size, place.at);
  const auto [first, end] = range(gemara, place, place);
  // No passage, or more than one, at that place gives no answer rather than a guess.
  if (end != first + 1) return std::nullopt;
  return gemara.first_row + first;
}
