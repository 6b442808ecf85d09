#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "import/places.hpp"

// A book's number in BOOK_FILES order (corpus/books.hpp); throws for a key that is none.
std::size_t book_number(std::string_view key);

// The passages of one book that a citation covers: positions first .. end - 1 of that book.
struct CoveredPassages {
  std::size_t book = 0;  // in BOOK_FILES order
  std::uint32_t first = 0, end = 0;
  std::uint32_t title = 0;  // the title's number in the index
};

// What a citation of the export is to the imported books.
enum class Citation {
  covered,   // passages of an imported title
  outside,   // a work, or part of one, that was not imported
  not_held,  // a place of an imported title that it has no passage at
  malformed  // an imported title with an address that is not one
};

// Where each passage of the imported books stands, by the export's canonical places, to find the
// passages a citation of the export's links covers: "Berakhot 5b:3" (the passage that holds that
// segment, once even when it joined several), "Berakhot 5b:3-4" and "Berakhot 5b:3-6a:2" (every
// passage of the range), "Berakhot 5b" or "Mishneh Torah, Prayer 5" (of the whole section).
// Memory: a few words per passage.
class LinkPlaces {
 public:
  // The titles of each book in their book's order, each followed by its passages in order.
  void add_title(std::size_t book, std::string title, std::vector<AddressType> types);
  void add_passage(const Place& place);
  // Once every title is in: which Gemara title each commentary title explains.
  void finish();

  // What the citation names; but for `outside`, covered names its book and title (and, when
  // `covered`, its passages).
  Citation find(std::string_view citation, CoveredPassages& covered) const;

  // The first half of find, which most citations of the export end at: the imported title a
  // citation names (and sets covered's book and title), or false for one outside. Then resolve
  // finds its passages.
  bool title_of(std::string_view citation, CoveredPassages& covered,
                std::string_view& address) const;
  Citation resolve(std::string_view address, CoveredPassages& covered) const;

  // The Gemara passage whose place holds the place of a comment (a passage of a commentary
  // title, "Rashi on Berakhot 2a:3:1" in "Berakhot 2a:2-4"), or nullopt.
  std::optional<std::uint32_t> explained_passage(std::uint32_t title, std::uint32_t at) const;

  bool empty() const { return titles_.empty(); }

 private:
  static constexpr std::size_t MAX_DEPTH = 8;
  struct Address {
    std::uint32_t at[MAX_DEPTH];
    std::size_t size = 0;
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Title {
    std::size_t book;
    std::string name;
    std::vector<AddressType> types;
    std::uint32_t first_row;                // the position of its first passage in its book
    std::vector<std::uint32_t> starts;      // per passage: its first unit's indices, depth each
    std::vector<std::uint32_t> lasts;       // per passage: the last index of its last unit
    std::optional<std::uint32_t> explains;  // for a commentary title: the Gemara title
  };
  std::vector<Title> titles_;
  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> by_name_;
  std::vector<std::uint32_t> rows_;  // per book: passages added so far

  // The passages of a title from the place `from` to the place `to` (each a prefix of an
  // address), as positions in the title; empty when it has none there.
  std::pair<std::uint32_t, std::uint32_t> range(const Title& title, const Address& from,
                                                const Address& to) const;
  static bool parse_address(const Title& title, std::string_view text, Address& from, Address& to);
};
