#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "corpus/passage_refs.hpp"

// One work of a book: a tractate ("Berakhot", "Rashi on Berakhot"), a part of the Shulchan Aruch
// ("Shulchan Arukh, Orach Chayim"), a book of the Mishneh Torah. Its passages are rows
// [begin, end) of its book.
struct BookTitle {
  std::string_view name;     // the canonical place without its address
  std::string_view he_name;  // the Hebrew place without its address
  std::size_t begin = 0, end = 0;
};

// A place split into its title and its address: "Berakhot 2a:3-4" is "Berakhot" and "2a:3-4";
// "ברכות ב׳ ע״א:ג׳-ד׳" is "ברכות" and "ב׳ ע״א:ג׳-ד׳" (a daf's amud is part of the address).
std::string_view title_of_place(std::string_view place);
std::string_view hebrew_title_of_place(std::string_view he_place);

// The titles of a book in book order, from its places. None for a book without places, and none
// (with a line on stderr naming the book) when the passages of one title are not consecutive.
std::vector<BookTitle> book_titles(const PassageRefs& refs, std::string_view book);

// The title of that name, or none.
const BookTitle* find_title(const std::vector<BookTitle>& titles, std::string_view name);

// The row of the passage at that canonical place, or none.
std::optional<std::size_t> find_place(const PassageRefs& refs, const std::vector<BookTitle>& titles,
                                      std::string_view place);
