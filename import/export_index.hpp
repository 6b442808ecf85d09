#pragma once

#include <string>
#include <vector>

// One text version the export lists.
struct IndexEntry {
  std::string title;
  std::vector<std::string> categories;
  std::string path;  // of its JSON file, relative to the export's root ("json/…/merged.json")
};

// The Hebrew merged versions of an export, in the index's order, and where its files lie.
struct ExportIndex {
  std::string base_url;  // empty for a tree walked on disk
  std::vector<IndexEntry> texts;
  std::vector<std::string> special_files;  // the other files it lists, relative to the root
};

// Reads an index file (books.json). Throws std::runtime_error naming it when it is malformed or
// not a regular file.
ExportIndex read_export_index(const std::string& path);

// The Hebrew merged versions found under root/json, in path order, for a copy without an index;
// a merged.json that is not a regular file is refused, naming it.
ExportIndex walk_export_tree(const std::string& root);

// schemas/Title_with_underscores.json
std::string schema_path(const std::string& title);

// False for a path that could leave the export's folder (absolute, or with a ".." part).
bool is_safe_relative_path(const std::string& path);
