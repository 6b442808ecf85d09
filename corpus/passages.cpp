/*
 * Cuts a text into passages at blank lines, as views into the one buffer that holds the whole
 * file.
 */
#include "corpus/passages.hpp"

#include "corpus/status_line.hpp"
#include "corpus/text_file.hpp"
#include "corpus/whitespace.hpp"

std::vector<std::string_view> split_passages(std::string_view text) {
  std::vector<std::string_view> passages;
  auto keep = [&passages](std::string_view piece) {
    const std::string_view passage = trim_white_space(piece);
    if (!passage.empty()) passages.emplace_back(passage);
  };
  std::size_t start = 0;
  for (std::size_t lf = text.find("\n\n"); lf != std::string_view::npos;
       lf = text.find("\n\n", start)) {
    keep(text.substr(start, lf - start));
    // With three line feeds in a row the third begins the next piece, and trimming takes it off.
    start = lf + 2;
  }
  keep(text.substr(start));
  return passages;
}

PassageList load_corpus(const std::string& file_name) {
  if (!path_exists(file_name)) {
    print_status("❌ הקובץ " + file_name + " לא נמצא!");
    return {};
  }
  auto text = std::make_shared<const TextBuffer>(read_utf8_file(file_name));
  // The views are good only while storage, or a copy of it, is held.
  return {split_passages(text->view()), text};
}
