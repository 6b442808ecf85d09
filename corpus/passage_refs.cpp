#include "corpus/passage_refs.hpp"

#include <iostream>

#include "corpus/text_file.hpp"

namespace {

// One entry per line; false when a line has no tab, or a place is empty.
bool split_lines(std::string_view text, PassageRefs& refs) {
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    const std::size_t tab = line.find('\t');
    if (tab == 0 || tab == std::string_view::npos || tab + 1 == line.size()) return false;
    refs.canonical.push_back(line.substr(0, tab));
    refs.hebrew.push_back(line.substr(tab + 1));
  }
  return true;
}

}  // namespace

PassageRefs load_passage_refs(const std::string& file_name, std::size_t passages) {
  if (!path_exists(file_name)) return {};
  auto text = std::make_shared<const TextBuffer>(read_utf8_file(file_name));
  PassageRefs refs;
  refs.storage = text;
  if (!split_lines(text->view(), refs)) {
    std::cerr << "mekorot: " << file_name << " has a line without a place and its Hebrew form; "
              << "its book answers without places" << std::endl;
    return {};
  }
  if (refs.canonical.size() != passages) {
    std::cerr << "mekorot: " << file_name << " has " << refs.canonical.size()
              << " places but its book has " << passages
              << " passages; its book answers without places" << std::endl;
    return {};
  }
  return refs;
}
