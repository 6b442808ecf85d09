/*
 * Replaces several files of a folder together by writing the list of renames to a journal before
 * doing them. The journal is text: a header line, then one tab-separated pair of names per line.
 * Finishing a commit can be repeated, since renames already done are skipped, and the journal is
 * removed last. A start that finds a journal reads it and runs the same finishing step.
 */
#include "corpus/commit_journal.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "corpus/file_io.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* JOURNAL_HEADER = "mekorot commit journal 1";

// A name the journal's lines can hold.
bool is_plain_name(const std::string& name) {
  // A tab separates the two names of a line and a newline ends it, so a name holding either would
  // be read back as something else.
  return is_plain_file_name(name) && name.find('\t') == std::string::npos &&
         name.find('\n') == std::string::npos;
}

std::string journal_path(const std::string& folder) {
  return (fs::path(folder) / COMMIT_JOURNAL).string();
}

}  // namespace

void write_commit_journal(const std::string& folder, const std::vector<FileRename>& renames) {
  std::string text = std::string(JOURNAL_HEADER) + "\n";
  for (const FileRename& r : renames) {
    // Names are checked while the text is built, so a bad one throws before the journal exists.
    if (!is_plain_name(r.from) || !is_plain_name(r.to)) {
      throw std::runtime_error("cannot commit " + r.to + ": not a plain file name");
    }
    text += r.from + "\t" + r.to + "\n";
  }
  write_file_durably(journal_path(folder), text);
}

namespace {

std::vector<FileRename> read_journal(const std::string& path) {
  // Read whole, without waiting: a FIFO in the journal's place must not hold every start.
  std::istringstream in(read_whole_file(path));
  std::string line;
  if (!std::getline(in, line) || line != JOURNAL_HEADER) {
    throw std::runtime_error(path + " is not a journal of mekorot-import; move it away");
  }
  std::vector<FileRename> renames;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    // A line without a tab gives an empty second name, which the check below refuses as damage.
    FileRename r{line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1)};
    if (!is_plain_name(r.from) || !is_plain_name(r.to)) {
      throw std::runtime_error(path + " is damaged; move it away");
    }
    renames.push_back(std::move(r));
  }
  return renames;
}

}  // namespace

// Each new file over its old one; one already renamed (by an earlier try) is passed over.
void finish_commit(const std::string& folder, const std::vector<FileRename>& renames) {
  for (const FileRename& r : renames) {
    const std::string from = (fs::path(folder) / r.from).string();
    const std::string to = (fs::path(folder) / r.to).string();
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      throw_file_error("cannot rename to", to, errno);
    }
  }
  // The renames must reach the disk before the journal is removed; otherwise a crash could keep
  // the removal and lose a rename, with nothing left to finish it from.
  sync_folder(folder);
  const std::string journal = journal_path(folder);
  if (::unlink(journal.c_str()) != 0 && errno != ENOENT) {
    throw_file_error("cannot remove", journal, errno);
  }
  sync_folder(folder);
}

bool finish_interrupted_commit(const std::string& folder) {
  const std::string path = journal_path(folder);
  if (!fs::exists(path)) return false;
  // The journal is read and checked to its end before the first rename, so a damaged one changes
  // no file.
  finish_commit(folder, read_journal(path));
  return true;
}
