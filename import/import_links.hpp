#pragma once

#include <string>
#include <vector>

#include "import/export_index.hpp"
#include "import/link_filter.hpp"

// Links join the Gemara with the codes that rule from it: an import of these books (keys; empty
// for all five) without the Gemara and the Rambam or the Shulchan Aruch has none to write.
bool can_have_links(const std::vector<std::string>& books);

// The export's links files under root (links/links0.csv, links/links1.csv, …, by their number).
std::vector<std::string> links_files(const std::string& root);

// Downloads into root the links files the index lists that are not there yet, saying first how
// much that is (the export's links are some 650 MB); names a file the storage does not have.
void fetch_links_files(const ExportIndex& index, const std::string& base, const std::string& root);

// The links among the imported books from the files, with one line on stderr for the rows it
// skipped. A malformed file throws naming it.
FilteredLinks read_links(const std::vector<std::string>& files, const LinkPlaces& places);
