/*
 * Reads a title's schema and its text, then groups the text's units into passages. The schema
 * comes first: the number of its address types is the depth that read_title_text needs to tell a
 * unit from a list of units. TextWalk flattens the nested lists into addressed units, and
 * join_short_units merges short neighbours. Schemas are parsed into a whole JSON tree, while texts
 * are read in a single forward pass. Faults in content are rethrown with the path in front.
 */
#include "import/title_text.hpp"

#include <simdjson.h>

#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "text/utf8.hpp"
#include "corpus/whitespace.hpp"
#include "import/markup.hpp"
#include "import/regular_file.hpp"

using namespace simdjson;

namespace {

// Levels of a text's structure; the export's deepest have five. A schema deeper than this is not
// a text's, and reading one level of it costs a frame of the stack.
constexpr long MAX_DEPTH = 32;

// A fault in the shape of a text, at an address.
struct ShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Indices are from 0 as in the JSON, so {2, 5} reads "text[2][5]".
std::string where(const std::vector<std::size_t>& address) {
  std::string text = "text";
  for (const std::size_t i : address) text += "[" + std::to_string(i) + "]";
  return text;
}

// Depth-first walk in which address holds the index at each level entered so far. Its length is
// therefore the current level, and a value met when it equals depth must be a unit.
struct TextWalk {
  std::size_t depth;
  std::vector<std::size_t> address;
  std::vector<TextUnit> units;

  void walk(ondemand::value value) {
    const auto type = value.type().value();
    if (type == ondemand::json_type::null) return;  // a gap, as an empty string is
    if (address.size() == depth) {
      if (type == ondemand::json_type::array) {
        throw ShapeError("deeper than its schema (depth " + std::to_string(depth) + ") at " +
                         where(address));
      }
      if (type != ondemand::json_type::string) {
        throw ShapeError("a unit that is not a string at " + where(address));
      }
      std::string text = plain_text(value.get_string().value());
      // The test comes after plain_text, so a unit left with no text is dropped as well. The
      // address is copied because the walk goes on changing it.
      if (!text.empty()) units.push_back({address, std::move(text)});
      return;
    }
    if (type == ondemand::json_type::string) {
      // An empty string above the unit level stands for a missing section; one with words in it
      // means the schema's depth is wrong.
      if (value.get_string().value().empty()) return;
      throw ShapeError("shallower than its schema (depth " + std::to_string(depth) + ") at " +
                       where(address));
    }
    if (type != ondemand::json_type::array) {
      throw ShapeError("not a list where its schema has a level, at " + where(address));
    }
    // The counter advances past gaps too, so units keep their true position: ["a", "", "b"] gives
    // indices 0 and 2. Citations depend on this.
    address.push_back(0);
    for (auto child : value.get_array()) {
      walk(child.value());
      ++address.back();
    }
    address.pop_back();
  }
};

// A value of another type, such as null, counts as not stated rather than as a fault.
std::string text_field(ondemand::value value) {
  return value.type().value() == ondemand::json_type::string
             ? std::string(value.get_string().value())
             : std::string();
}

[[noreturn]] void throw_json_error(const std::string& path, const padded_string& json,
                                   const simdjson_error& e) {
  // The parser's error carries no position, so the bytes are searched again to name the offset.
  if (e.error() == UTF8_ERROR) {
    const auto bad = find_invalid_utf8({json.data(), json.size()});
    throw std::runtime_error(path + " is not valid UTF-8 (byte offset " +
                             std::to_string(bad.value_or(0)) + ")");
  }
  throw std::runtime_error(path + " is not valid JSON: " + e.what());
}

// [[versionTitle, versionSource], …]
void read_versions(ondemand::value value, std::vector<SourceVersion>& versions) {
  // Entries of an unexpected shape, and those without a title, are passed over; they do not fail
  // the whole text.
  if (value.type().value() != ondemand::json_type::array) return;
  for (auto item : value.get_array()) {
    if (item.type().value() != ondemand::json_type::array) continue;
    SourceVersion version;
    std::size_t i = 0;
    for (auto part : item.get_array()) {
      (i++ == 0 ? version.title : version.source) = text_field(part.value());
    }
    if (!version.title.empty()) versions.push_back(std::move(version));
  }
}

std::size_t word_count(std::string_view text) { return split_at_white_space(text).size(); }

static_assert(sizeof(long) == 8, "a schema's whole numbers are read as 64 bits");

std::optional<long> as_long(const nlohmann::json& value) {
  // Must come before the signed test, because is_number_integer() is also true of unsigned values
  // and the cast would turn one above LONG_MAX negative.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(LONG_MAX)) return std::nullopt;
    return static_cast<long>(n);
  }
  if (value.is_number_integer()) return static_cast<long>(value.get<std::int64_t>());
  return std::nullopt;
}

// A whole number of a schema from least to most, checked before any conversion. A fraction, a
// string, or a number past the range (one past 64 bits the parser keeps as a double, which no
// conversion to an integer may take in) is refused, naming the field and its value.
long whole_number(const nlohmann::json& value, const std::string& field, long least = LONG_MIN,
                  long most = LONG_MAX) {
  const std::optional<long> n = as_long(value);
  if (n && *n >= least && *n <= most) return *n;
  const std::string range = least == LONG_MIN && most == LONG_MAX
                                ? " of 64 bits"
                                : " from " + std::to_string(least) + " to " + std::to_string(most);
  throw std::invalid_argument(field + " " + value.dump() + " is not a whole number" + range);
}

// The library's order of a title: a list of whole numbers, or nothing.
std::vector<long> library_order(const nlohmann::json& json) {
  std::vector<long> order;
  // A missing order, or one that is not a list, is empty; a list with a bad element throws, naming
  // that element.
  const auto found = json.find("order");
  if (found == json.end() || !found->is_array()) return order;
  for (std::size_t i = 0; i < found->size(); ++i) {
    order.push_back(whole_number((*found)[i], "order[" + std::to_string(i) + "]"));
  }
  return order;
}

}  // namespace

TitleSchema read_title_schema(const std::string& path) {
  // Read outside the try below, so that NotARegularFile reaches the caller with its own type
  // instead of being rewrapped.
  const padded_string bytes = read_regular_file(path);
  // The last argument turns parse exceptions off; a malformed file comes back as a discarded
  // value, tested next.
  const auto json =
      nlohmann::json::parse(bytes.data(), bytes.data() + bytes.size(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    throw std::runtime_error(path + " is not valid JSON");
  }
  try {
    const auto& node = json.at("schema");
    TitleSchema schema;
    // The schema node's own title wins over the one at the top of the file.
    schema.he_title = node.value("heTitle", json.value("heTitle", std::string()));
    schema.order = library_order(json);
    // Returns before depth is demanded, leaving address_types empty, which is how a caller
    // recognises such a title.
    if (node.contains("nodes") && !node.contains("depth")) return schema;  // a title of parts
    // The lower bound of 1 keeps a negative depth from wrapping in the cast, and gives units a
    // non-empty address, which join_short_units relies on.
    const auto depth =
        static_cast<std::size_t>(whole_number(node.at("depth"), "depth", 1, MAX_DEPTH));
    for (const auto& name : node.at("addressTypes")) {
      schema.address_types.push_back(address_type(name.get<std::string>()));
    }
    // One type per level is needed later, when a place is written and each index looks up the type
    // of its level.
    if (schema.address_types.size() != depth) {
      throw std::invalid_argument("depth " + std::to_string(depth) + " with " +
                                  std::to_string(schema.address_types.size()) + " address types");
    }
    return schema;
  } catch (const std::exception& e) {
    throw std::runtime_error(path + " is not a schema we can read: " + e.what());
  }
}

TitleText read_title_text(const std::string& path, std::size_t depth) {
  const padded_string json = read_regular_file(path);
  TitleText title;
  bool has_text = false;
  try {
    // On-demand parsing works lazily over the file's bytes, so json and parser must outlive doc.
    // Values are consumed once, in file order, and a fault may surface only when its field is
    // reached, after others have been stored; the exception then discards the partial title.
    ondemand::parser parser;
    auto doc = parser.iterate(json);
    for (auto field : doc.get_object()) {
      const std::string_view key = field.unescaped_key();
      if (key == "text") {
        // Walked with the schema's depth; an address begins empty, at the level of the whole text.
        TextWalk walk{depth, {}, {}};
        walk.walk(field.value());
        title.units = std::move(walk.units);
        has_text = true;
      } else if (key == "versionTitle") {
        title.version_title = text_field(field.value());
      } else if (key == "versionSource") {
        title.version_source = text_field(field.value());
      } else if (key == "license") {
        title.license = text_field(field.value());
      } else if (key == "versions") {
        read_versions(field.value(), title.versions);
      }
    }
  } catch (const ShapeError& e) {
    throw std::runtime_error(path + " is " + e.what());
  } catch (const simdjson_error& e) {
    throw_json_error(path, json, e);
  }
  // Refuses a missing key, not an empty text: a null or "" text gives a title with no units.
  if (!has_text) throw std::runtime_error(path + " has no text");
  return title;
}

// Stops at the first licence field. The handler for NotARegularFile has to stand before the
// general one, which would otherwise swallow it.
std::string version_license(const std::string& path) {
  try {
    const padded_string json = read_regular_file(path);
    ondemand::parser parser;
    auto doc = parser.iterate(json);
    for (auto field : doc.get_object()) {
      if (field.unescaped_key().value() == "license") return text_field(field.value());
    }
  } catch (const NotARegularFile&) {
    throw;  // not a version file the export could hold: said, not passed over
  } catch (const std::exception&) {
    // A version file is read for its licence only; without one the licence is not stated.
  }
  return "";
}

std::vector<TitlePassage> join_short_units(std::vector<TextUnit> units) {
  std::vector<TitlePassage> passages;
  // Words in the last passage so far, joined units included.
  std::size_t words = 0;
  auto same_section = [](const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
    // Compares all indices but the last, so {3, 8} and {3, 9} share a section while {4, 0} does
    // not. Addresses must not be empty, or end() - 1 is out of range.
    return a.size() == b.size() && std::equal(a.begin(), a.end() - 1, b.begin());
  };
  for (TextUnit& unit : units) {
    const std::size_t unit_words = word_count(unit.text);
    // What counts is the passage already begun, not the new unit. Units of 2, 3 and 5 words become
    // passages of 5 and 5: the second joins because 2 < 4, the third does not. A short unit at the
    // end of its section stays short.
    if (!passages.empty() && words < MIN_PASSAGE_WORDS &&
        same_section(passages.back().place.first, unit.address)) {
      passages.back().text += "\n" + unit.text;
      // Takes the unit's own index rather than adding one, as empty units between the two were
      // dropped.
      passages.back().place.last = unit.address.back();
      words += unit_words;
      continue;
    }
    // Read before the address is moved from in the next statement.
    const std::size_t last = unit.address.back();
    passages.push_back({std::move(unit.text), {std::move(unit.address), last}});
    words = unit_words;
  }
  return passages;
}
