#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// How one level of a text's structure is counted: a daf and its amud (index 0 = 1a, 1 = 1b,
// 2 = 2a) or a plain number from 1.
enum class AddressType { talmud, integer };

// The address type of a schema's name for it; throws std::invalid_argument for one we do not
// know, since a guessed count would cite the wrong place.
AddressType address_type(std::string_view name);

// A passage's place: the indices (from 0) of its first unit, and the last index of its last
// unit when it joins several units of one section.
struct Place {
  std::vector<std::size_t> first;
  std::size_t last = 0;
};

// The number in Hebrew letters with geresh or gershayim (1 → א׳, 15 → ט״ו, 400 → ת׳); numbers of
// 1000 and more stay in digits.
std::string hebrew_numeral(std::size_t n);

// "Berakhot 2b:9-10": the title, then the address in the export's own form.
std::string canonical_place(std::string_view title, const std::vector<AddressType>& types,
                            const Place& place);

// "ברכות ב׳ ע״ב:ט׳-י׳": the Hebrew title, then the address in Hebrew numerals.
std::string hebrew_place(std::string_view he_title, const std::vector<AddressType>& types,
                         const Place& place);
