/*
 * Turns a passage's zero-based indices into a citation, in the export's own form or in Hebrew
 * numerals. Both public place functions run through one template, place_text, and differ in the
 * level function handed to it, which formats a single index according to its address type. The
 * Hebrew one builds on hebrew_numeral, which adds the punctuation to the bare letters from
 * numeral_letters. Nothing here keeps state between calls.
 */
#include "import/places.hpp"

#include <array>
#include <stdexcept>

namespace {

constexpr std::string_view GERESH = "\u05F3";
constexpr std::string_view GERSHAYIM = "\u05F4";

// Letters of Hebrew numerals with their values, largest first.
constexpr std::array<std::pair<std::size_t, std::string_view>, 22> LETTERS{{
    {400, "ת"}, {300, "ש"}, {200, "ר"}, {100, "ק"}, {90, "צ"}, {80, "פ"}, {70, "ע"}, {60, "ס"},
    {50, "נ"},  {40, "מ"},  {30, "ל"},  {20, "כ"},  {10, "י"}, {9, "ט"},  {8, "ח"},  {7, "ז"},
    {6, "ו"},   {5, "ה"},   {4, "ד"},   {3, "ג"},   {2, "ב"},  {1, "א"},
}};

// The letters alone, hundreds first; 15 and 16 are written ט״ו and ט״ז, never as letters of
// the Name.
std::vector<std::string_view> numeral_letters(std::size_t n) {
  std::vector<std::string_view> letters;
  // Greedy: a letter is repeated while its value still fits, so 900 gives 400, 400, 100. The table
  // must stay sorted from largest to smallest for this to work.
  auto take = [&letters](std::size_t rest, std::size_t smallest) {
    for (const auto& [value, letter] : LETTERS) {
      if (value < smallest) break;
      for (; rest >= value; rest -= value) letters.push_back(letter);
    }
  };
  // Split off first so that 15 and 16 are caught after hundreds too: 115 becomes 100, then 9 and
  // 6.
  const std::size_t below_100 = n % 100;
  take(n - below_100, 100);
  if (below_100 == 15 || below_100 == 16) {
    letters.insert(letters.end(), {"ט", below_100 == 15 ? "ו" : "ז"});
  } else {
    take(below_100, 1);
  }
  return letters;
}

std::string canonical_level(AddressType type, std::size_t index) {
  // Two indices make one daf: index 3 gives 3 / 2 + 1 = 2 and is odd, hence "2b".
  if (type == AddressType::talmud) {
    return std::to_string(index / 2 + 1) + (index % 2 == 0 ? "a" : "b");
  }
  return std::to_string(index + 1);
}

std::string hebrew_level(AddressType type, std::size_t index) {
  if (type == AddressType::talmud) {
    return hebrew_numeral(index / 2 + 1) + " ע" + std::string(GERSHAYIM) +
           (index % 2 == 0 ? "א" : "ב");
  }
  return hebrew_numeral(index + 1);
}

template <class Level>
std::string place_text(std::string_view title, const std::vector<AddressType>& types,
                       const Place& place, Level level) {
  // With types talmud and integer, first {3, 8} and last 9 append " 2b:9-10". An address with more
  // levels than types makes at() throw std::out_of_range; an empty address leaves the title alone.
  std::string text(title);
  for (std::size_t i = 0; i < place.first.size(); ++i) {
    text += i == 0 ? " " : ":";
    text += level(types.at(i), place.first[i]);
  }
  // A single unit must carry its own final index in last, since any other value, including the
  // default 0, is written as a range.
  if (!place.first.empty() && place.last != place.first.back()) {
    text += "-" + level(types.at(place.first.size() - 1), place.last);
  }
  return text;
}

}  // namespace

AddressType address_type(std::string_view name) {
  if (name == "Talmud") return AddressType::talmud;
  // Each of these counts from 1 in the export's refs.
  for (const std::string_view counted : {"Integer", "Perek", "Halakhah", "Siman", "Seif", "Mishnah",
                                         "Pasuk", "Volume", "Section", "Aliyah"}) {
    if (name == counted) return AddressType::integer;
  }
  throw std::invalid_argument("unknown address type \"" + std::string(name) + "\"");
}

std::string hebrew_numeral(std::size_t n) {
  // Zero has no letters to write, so it stays in digits like the large numbers.
  if (n == 0 || n >= 1000) return std::to_string(n);
  const std::vector<std::string_view> letters = numeral_letters(n);
  std::string text;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    // Gershayim goes before the last of several letters; a lone letter gets a geresh after it
    // instead, below.
    if (i + 1 == letters.size() && letters.size() > 1) text += GERSHAYIM;
    text += letters[i];
  }
  if (letters.size() == 1) text += GERESH;
  return text;
}

std::string canonical_place(std::string_view title, const std::vector<AddressType>& types,
                            const Place& place) {
  return place_text(title, types, place, canonical_level);
}

std::string hebrew_place(std::string_view he_title, const std::vector<AddressType>& types,
                         const Place& place) {
  return place_text(he_title, types, place, hebrew_level);
}
