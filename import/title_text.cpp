#include "import/title_text.hpp"

#include <simdjson.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "corpus/utf8.hpp"
#include "corpus/whitespace.hpp"
#include "import/markup.hpp"

using namespace simdjson;

namespace {

// Levels of a text's structure; the export's deepest have five. A schema deeper than this is not
// a text's, and reading one level of it costs a frame of the stack.
constexpr std::size_t MAX_DEPTH = 32;

// A fault in the shape of a text, at an address.
struct ShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string where(const std::vector<std::size_t>& address) {
  std::string text = "text";
  for (const std::size_t i : address) text += "[" + std::to_string(i) + "]";
  return text;
}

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
      if (!text.empty()) units.push_back({address, std::move(text)});
      return;
    }
    if (type == ondemand::json_type::string) {
      if (value.get_string().value().empty()) return;
      throw ShapeError("shallower than its schema (depth " + std::to_string(depth) + ") at " +
                       where(address));
    }
    if (type != ondemand::json_type::array) {
      throw ShapeError("not a list where its schema has a level, at " + where(address));
    }
    address.push_back(0);
    for (auto child : value.get_array()) {
      walk(child.value());
      ++address.back();
    }
    address.pop_back();
  }
};

std::string text_field(ondemand::value value) {
  return value.type().value() == ondemand::json_type::string
             ? std::string(value.get_string().value())
             : std::string();
}

[[noreturn]] void throw_json_error(const std::string& path, const padded_string& json,
                                   const simdjson_error& e) {
  if (e.error() == UTF8_ERROR) {
    const auto bad = find_invalid_utf8({json.data(), json.size()});
    throw std::runtime_error(path + " is not valid UTF-8 (byte offset " +
                             std::to_string(bad.value_or(0)) + ")");
  }
  throw std::runtime_error(path + " is not valid JSON: " + e.what());
}

padded_string load_file(const std::string& path) {
  auto loaded = padded_string::load(path);
  if (loaded.error()) throw std::runtime_error("cannot read " + path);
  return std::move(loaded).value();
}

// [[versionTitle, versionSource], …]
void read_versions(ondemand::value value, std::vector<SourceVersion>& versions) {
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

}  // namespace

TitleSchema read_title_schema(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const auto json = nlohmann::json::parse(bytes.str(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    throw std::runtime_error(path + " is not valid JSON");
  }
  try {
    const auto& node = json.at("schema");
    TitleSchema schema;
    schema.he_title = node.value("heTitle", json.value("heTitle", std::string()));
    if (const auto order = json.find("order"); order != json.end() && order->is_array()) {
      schema.order = order->get<std::vector<long>>();
    }
    if (node.contains("nodes") && !node.contains("depth")) return schema;  // a title of parts
    const auto depth = node.at("depth").get<std::size_t>();
    if (depth > MAX_DEPTH) {
      throw std::invalid_argument("depth " + std::to_string(depth) +
                                  " is deeper than any text (at most " + std::to_string(MAX_DEPTH) +
                                  ")");
    }
    for (const auto& name : node.at("addressTypes")) {
      schema.address_types.push_back(address_type(name.get<std::string>()));
    }
    if (schema.address_types.size() != depth || depth == 0) {
      throw std::invalid_argument("depth " + std::to_string(depth) + " with " +
                                  std::to_string(schema.address_types.size()) + " address types");
    }
    return schema;
  } catch (const std::exception& e) {
    throw std::runtime_error(path + " is not a schema we can read: " + e.what());
  }
}

TitleText read_title_text(const std::string& path, std::size_t depth) {
  const padded_string json = load_file(path);
  TitleText title;
  bool has_text = false;
  try {
    ondemand::parser parser;
    auto doc = parser.iterate(json);
    for (auto field : doc.get_object()) {
      const std::string_view key = field.unescaped_key();
      if (key == "text") {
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
  if (!has_text) throw std::runtime_error(path + " has no text");
  return title;
}

std::string version_license(const std::string& path) {
  try {
    const padded_string json = load_file(path);
    ondemand::parser parser;
    auto doc = parser.iterate(json);
    for (auto field : doc.get_object()) {
      if (field.unescaped_key().value() == "license") return text_field(field.value());
    }
  } catch (const std::exception&) {
    // A version file is read for its licence only; without one the licence is not stated.
  }
  return "";
}

std::vector<TitlePassage> join_short_units(std::vector<TextUnit> units) {
  std::vector<TitlePassage> passages;
  std::size_t words = 0;
  auto same_section = [](const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end() - 1, b.begin());
  };
  for (TextUnit& unit : units) {
    const std::size_t unit_words = word_count(unit.text);
    if (!passages.empty() && words < MIN_PASSAGE_WORDS &&
        same_section(passages.back().place.first, unit.address)) {
      passages.back().text += "\n" + unit.text;
      passages.back().place.last = unit.address.back();
      words += unit_words;
      continue;
    }
    const std::size_t last = unit.address.back();
    passages.push_back({std::move(unit.text), {std::move(unit.address), last}});
    words = unit_words;
  }
  return passages;
}
