/*
 * Splits a passage's place into title and address, and groups a book's rows by title. The split is
 * at the last space, so a title may itself hold spaces. book_titles makes one pass over the
 * canonical places and records a row range for each title; find_place then uses that range to
 * search fewer rows. The titles hold views, not copies, so the text behind the refs must outlive
 * them.
 */
#include "corpus/book_titles.hpp"

#include <iostream>
#include <string>
#include <unordered_set>

namespace {

// Each amud is spelled twice, with the gershayim U+05F4 and with an ASCII quotation mark, since a
// place may use either.
constexpr std::string_view AMUDIM[] = {"ע\u05F4א", "ע\u05F4ב", "ע\"א", "ע\"ב"};

bool starts_with_amud(std::string_view s) {
  for (const auto amud : AMUDIM) {
    if (s.starts_with(amud)) return true;
  }
  return false;
}

std::string_view before(std::string_view s, std::size_t at) {
  return at == std::string_view::npos ? s : s.substr(0, at);
}

}  // namespace

std::string_view title_of_place(std::string_view place) { return before(place, place.rfind(' ')); }

std::string_view hebrew_title_of_place(std::string_view he_place) {
  const std::size_t last = he_place.rfind(' ');
  if (last == std::string_view::npos) return he_place;
  const std::string_view title = he_place.substr(0, last);
  // Without an amud after the last space, the address was that one word and the title is complete.
  // With one, the word before it belongs to the address as well, so a second cut follows.
  if (!starts_with_amud(he_place.substr(last + 1))) return title;
  return before(title, title.rfind(' '));  // "ב׳ ע״א:ג׳": the daf goes too
}

std::vector<BookTitle> book_titles(const PassageRefs& refs, std::string_view book) {
  std::vector<BookTitle> titles;
  std::unordered_set<std::string_view> seen;
  for (std::size_t row = 0; row < refs.canonical.size(); ++row) {
    const std::string_view name = title_of_place(refs.canonical[row]);
    // Consecutive rows of one title only push its end forward, so end stays one past the last row
    // seen.
    if (!titles.empty() && titles.back().name == name) {
      titles.back().end = row + 1;
      continue;
    }
    // A name seen before that is not the last title has come back after another one, and a single
    // [begin, end) range cannot describe it.
    if (!seen.insert(name).second) {
      std::cerr << "mekorot: the passages of " << name << " in " << book
                << ".refs are not all together; " << book << " is searched only as a whole"
                << std::endl;
      return {};
    }
    titles.push_back({name, hebrew_title_of_place(refs.hebrew[row]), row, row + 1});
  }
  return titles;
}

const BookTitle* find_title(const std::vector<BookTitle>& titles, std::string_view name) {
  for (const auto& title : titles) {
    if (title.name == name) return &title;
  }
  return nullptr;
}

std::optional<std::size_t> find_place(const PassageRefs& refs, const std::vector<BookTitle>& titles,
                                      std::string_view place) {
  std::size_t begin = 0, end = refs.canonical.size();
  // A title that is not in the list leaves the range at the whole book, so places are still found
  // when book_titles returned nothing.
  if (const BookTitle* title = find_title(titles, title_of_place(place))) {
    begin = title->begin;
    end = title->end;
  }
  for (std::size_t row = begin; row < end; ++row) {
    if (refs.canonical[row] == place) return row;
  }
  return std::nullopt;
}
