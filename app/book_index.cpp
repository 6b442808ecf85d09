#include "app/book_index.hpp"

#include <unistd.h>

#include <iostream>
#include <optional>
#include <stdexcept>

#include "corpus/file_io.hpp"
#include "corpus/passage_digests.hpp"
#include "corpus/status_line.hpp"
#include "corpus/text_file.hpp"

namespace {

// The stored index, or none when there is no file; a damaged one is named.
std::optional<TermIndex> stored_index(const std::string& file) {
  if (!path_exists(file)) return std::nullopt;
  try {
    return parse_term_index(read_whole_file(file));
  } catch (const std::runtime_error& e) {
    std::cerr << "mekorot: " << file << " is not a usable index (" << e.what()
              << "); it is made again" << std::endl;
    return std::nullopt;
  }
}

void save(const std::string& file, const TermIndex& index, bool status_lines) {
  try {
    write_file_durably(file, term_index_file(index));
  } catch (const std::runtime_error& e) {
    std::cerr << "mekorot: cannot save " << file << " (" << e.what()
              << "); the index is kept in memory for this run" << std::endl;
    return;
  }
  if (status_lines) print_status("💾 נשמר: " + file);
}

}  // namespace

TermIndex load_or_create_index(const std::string& book, const PassageList& passages,
                               bool status_lines) {
  if (passages.empty()) return {};
  const std::string file = book + ".index";
  if (path_exists(file + ".tmp")) ::unlink((file + ".tmp").c_str());  // left by a stop
  const std::vector<std::uint64_t> digests = passage_digests(passages.items);
  std::optional<TermIndex> stored = stored_index(file);
  if (stored && stored->digests == digests) {
    if (status_lines) print_status("📂 טוען מהזיכרון: " + file);
    return std::move(*stored);
  }
  if (status_lines) print_status("⚙️ מייצר אינדקס עבור " + book + "...");
  // Without a stored index every passage is read: a first build.
  TermIndex index = updated_term_index(stored ? *stored : TermIndex{}, passages.items, digests);
  save(file, index, status_lines);
  return index;
}

void remove_offline_vector_files(const std::string& book) {
  const std::string cache = book + ".local.npy";
  bool removed = false;
  for (const char* ending :
       {"", ".digests", ".compact", ".partial", ".tmp", ".digests.tmp", ".compact.tmp"}) {
    const std::string file = cache + ending;
    removed |= path_exists(file) && ::unlink(file.c_str()) == 0;
  }
  if (removed) {
    std::cerr << "mekorot: removed " << cache << " and its side files: the offline mode now "
              << "searches " << book << ".index" << std::endl;
  }
}
