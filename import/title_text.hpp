#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "import/places.hpp"

// One unit of a text that has its own citation (a segment, a comment, a se'if, a halacha), as
// plain text, with its indices at every level of the structure.
struct TextUnit {
  std::vector<std::size_t> address;
  std::string text;
};

// What a title's schema says of its structure.
struct TitleSchema {
  std::string he_title;
  // One per level; its size is the depth. Empty for a title made of named parts, each with a
  // structure of its own, which the importer does not read.
  std::vector<AddressType> address_types;
  std::vector<long> order;  // the library's order of the title, when it has one
};

// A version of a text the export took its words from.
struct SourceVersion {
  std::string title, source, license;
};

// The Hebrew text file of one title and what it says of its versions.
struct TitleText {
  std::string version_title, version_source, license;
  std::vector<SourceVersion> versions;  // those a merged text was made of
  std::vector<TextUnit> units;          // non-empty ones, in text order
};

// Both throw std::runtime_error naming path (and where in it) for a malformed file, a text
// deeper or shallower than its schema, a unit that is not a string, an unknown address type, a
// number of the schema that is not a whole number in its range or bytes that are not UTF-8; and
// NotARegularFile for a named pipe, a folder or a device at path.
TitleSchema read_title_schema(const std::string& path);
TitleText read_title_text(const std::string& path, std::size_t depth);

// The licence a version's own file states, or "" (also for a file that cannot be read). Throws
// NotARegularFile for a named pipe, a folder or a device at path.
std::string version_license(const std::string& path);

// One passage of a book and its place.
struct TitlePassage {
  std::string text;
  Place place;
};

// A unit shorter than this many words is joined to the next unit of its section.
inline constexpr std::size_t MIN_PASSAGE_WORDS = 4;

// The units as passages: each on its own, but a short one joined to the next of the same
// section (its lines kept), which makes its place a range.
std::vector<TitlePassage> join_short_units(std::vector<TextUnit> units);
