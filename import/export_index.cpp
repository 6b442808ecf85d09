/*
 * Lists the Hebrew merged texts of an export in one of two ways that fill the same ExportIndex:
 * from its index file, read in one forward pass, or from the folders on disk. Text paths come out
 * relative to the export's root. Those built from the index are not checked here, so
 * import_books.cpp passes them to is_safe_relative_path() before it uses them.
 */
#include "import/export_index.hpp"

#include <simdjson.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "corpus/percent_decoding.hpp"
#include "import/regular_file.hpp"

namespace fs = std::filesystem;
using namespace simdjson;

namespace {

// A null or a number gives an empty string instead of an error, so one odd field does not cost the
// whole index.
std::string string_field(ondemand::value value) {
  return value.type() == ondemand::json_type::string ? std::string(value.get_string().value())
                                                     : std::string();
}

// The file's place under the bucket: taken from its URL, or built from the entry's fields as
// the export lays them out.
std::string relative_path(const std::string& base_url, const std::string& url,
                          const IndexEntry& entry, const std::string& language,
                          const std::string& version) {
  // The added slash keeps a base "b/ex" from matching "b/exports/a.json".
  if (!base_url.empty() && url.starts_with(base_url + "/")) {
    // "Seder%20Zeraim" is "Seder Zeraim" on disk; it is encoded again, once, when fetched.
    return percent_decoded(std::string_view(url).substr(base_url.size() + 1), false);
  }
  std::string path = "json";
  for (const auto& c : entry.categories) path += "/" + c;
  return path + "/" + entry.title + "/" + language + "/" + version + ".json";
}

void read_books(ondemand::array books, ExportIndex& index) {
  for (auto book : books) {
    IndexEntry entry;
    std::string language, version, url;
    for (auto field : book.get_object()) {
      const std::string_view key = field.unescaped_key();
      if (key == "title")
        entry.title = string_field(field.value());
      else if (key == "language")
        language = string_field(field.value());
      else if (key == "versionTitle")
        version = string_field(field.value());
      else if (key == "json_url")
        url = string_field(field.value());
      else if (key == "categories") {
        for (auto c : field.value().get_array())
          entry.categories.push_back(string_field(c.value()));
      }
    }
    // Tested after the loop, since the fields may come in any order; an entry without a language,
    // version or title is dropped here too.
    if (language != "Hebrew" || version != "merged" || entry.title.empty()) continue;
    entry.path = relative_path(index.base_url, url, entry, language, version);
    index.texts.push_back(std::move(entry));
  }
}

}  // namespace

ExportIndex read_export_index(const std::string& path) {
  ExportIndex index;
  try {
    // The parser reads values lazily from this buffer, so both must outlive the loop, and a
    // malformed part may throw only once the loop reaches it.
    const padded_string json = read_regular_file(path);
    ondemand::parser parser;
    auto doc = parser.iterate(json);
    for (auto field : doc.get_object()) {
      const std::string_view key = field.unescaped_key();
      if (key == "base_url") {
        index.base_url = string_field(field.value());
        while (index.base_url.ends_with('/')) index.base_url.pop_back();
      } else if (key == "special_files") {
        for (auto file : field.value().get_array()) {
          for (auto part : file.get_object()) {
            if (const std::string_view name = part.unescaped_key(); name == "path") {
              index.special_files.push_back(string_field(part.value()));
            }
          }
        }
      } else if (key == "books") {
        // Works with the base_url read so far: if books comes first, it is still empty and the
        // paths are built from the entries' fields.
        read_books(field.value().get_array(), index);
      }
    }
  } catch (const simdjson_error& e) {
    throw std::runtime_error(path + " is not a usable index of the export: " + e.what());
  }
  return index;
}

ExportIndex walk_export_tree(const std::string& root) {
  ExportIndex index;
  const fs::path json = fs::path(root) / "json";
  if (!fs::is_directory(json)) return index;
  std::vector<fs::path> files;
  for (const auto& item : fs::recursive_directory_iterator(json)) {
    const fs::path& p = item.path();
    // A named pipe or a folder in a text's place is refused, not taken for a missing text.
    if (p.filename() == "merged.json" && p.parent_path().filename() == "Hebrew" &&
        regular_file_exists(p.string())) {
      files.push_back(p);
    }
  }
  // A directory iterator gives no fixed order; sorting makes the result the same at each run.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    const fs::path title_dir = file.parent_path().parent_path();
    IndexEntry entry{title_dir.filename().string(), {}, fs::relative(file, root).string()};
    // For json/A/B/T/Hebrew/merged.json the title is T and the parts are A and B. A title right
    // under json gives ".", which is no category.
    for (const auto& part : fs::relative(title_dir.parent_path(), json)) {
      if (part != ".") entry.categories.push_back(part.string());
    }
    index.texts.push_back(std::move(entry));
  }
  return index;
}

std::string schema_path(const std::string& title) {
  std::string name = title;
  std::replace(name.begin(), name.end(), ' ', '_');
  return "schemas/" + name + ".json";
}

bool is_safe_relative_path(const std::string& path) {
  // C file calls end a name at a NUL, so the name opened would not be the one tested.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
  // Whole parts are compared: "a..b" passes, while "a/../b" is refused though it stays inside.
  for (const auto& part : fs::path(path)) {
    if (part == "..") return false;
  }
  return true;
}
