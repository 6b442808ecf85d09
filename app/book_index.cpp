#include "app/book_index.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "corpus/file_io.hpp"
#include "corpus/passage_digests.hpp"
#include "corpus/status_line.hpp"
#include "corpus/text_file.hpp"

namespace {

// Said after refusing what is not a file in the index's place: once that is gone, the index is
// made again.
constexpr const char* DELETE_TO_REMAKE = "; delete it to rebuild it";

// The bytes of the index file open as fd: its header's counts must make its size, and that no
// more than an index of its text can be, before the rest is read.
std::string index_bytes(int fd, const std::string& file, std::uint64_t size,
                        std::uint64_t largest) {
  if (size > largest) {
    throw std::runtime_error(std::to_string(size) +
                             " bytes, more than an index of its text can be");
  }
  std::string head(std::min<std::uint64_t>(size, TERM_INDEX_HEADER_BYTES), '\0');
  if (!read_all(fd, head.data(), head.size(), 0))
    throw_file_error("cannot read", file, errno ? errno : EIO);
  const std::uint64_t expected = term_index_file_size(head);
  if (size != expected) {
    throw std::runtime_error(size < expected ? "cut short" : "longer than its counts make it");
  }
  std::string bytes(size, '\0');
  if (!read_all(fd, bytes.data(), bytes.size(), 0))
    throw_file_error("cannot read", file, errno ? errno : EIO);
  return bytes;
}

// The stored index, or none when there is no file; a damaged one is named. Something that is not
// a file in its place is refused, naming it, as in the place of a text.
std::optional<TermIndex> stored_index(const std::string& file, std::uint64_t largest) {
  const FileDescriptor fd(open_without_waiting(file));
  if (fd.fd < 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
  const int open_error = errno;
  // Outside the try: a folder or a FIFO is not made again over.
  const std::uint64_t size = fd.fd < 0 ? 0 : regular_file_size(fd.fd, file, DELETE_TO_REMAKE);
  try {
    if (fd.fd < 0) throw_file_error("cannot open", file, open_error);
    return parse_term_index(index_bytes(fd.fd, file, size, largest));
  } catch (const std::runtime_error& e) {
    std::cerr << "mekorot: " << file << " is not a usable index (" << e.what()
              << "); it is made again" << std::endl;
    return std::nullopt;
  }
}

// Names an index most of whose passages the text does not have (another book's index copied in
// its place, or that of a text since rewritten): the usual line alone would not say why a file
// that reads well is made again, nearly all of it from the text.
void say_when_of_another_text(const std::string& file, const std::string& book,
                              const TermIndex& stored, const std::vector<std::uint64_t>& digests) {
  const std::unordered_set<std::uint64_t> text(digests.begin(), digests.end());
  const auto kept =
      static_cast<std::size_t>(std::count_if(stored.digests.begin(), stored.digests.end(),
                                             [&](std::uint64_t d) { return text.contains(d); }));
  if (kept * 2 >= stored.passages()) return;  // an edit of the text: brought up to date
  std::cerr << "mekorot: " << file << " is the index of another text (only " << kept << " of its "
            << stored.passages() << " passages are " << book << "'s); it is made again"
            << std::endl;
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
  std::optional<TermIndex> stored = stored_index(file, largest_term_index_file(passages.items));
  if (stored && stored->digests == digests) {
    if (status_lines) print_status("📂 טוען מהזיכרון: " + file);
    return std::move(*stored);
  }
  if (stored) say_when_of_another_text(file, book, *stored, digests);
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
