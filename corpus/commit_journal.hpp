#pragma once

#include <string>
#include <vector>

// Several files of a folder replaced as one, as an import replaces a book's text, its places and
// SOURCES.md. Each new file is written and flushed under a name of its own beside its final one;
// then a journal naming every pair is renamed into place, which is the one moment the new files
// count; then each is renamed over its final name and the journal goes. A crash before the
// journal leaves every old file; one after it is finished by finish_interrupted_commit, which
// both programs call before they read the folder.
struct FileRename {
  std::string from, to;  // plain file names in the folder
};

inline constexpr const char* COMMIT_JOURNAL = ".mekorot-import.journal";

// The commit point: from here on the new files count. Throws when the journal cannot be written;
// nothing is replaced then.
void write_commit_journal(const std::string& folder, const std::vector<FileRename>& renames);

// The renames of a commit whose journal is written, and the journal's removal. Throws when a
// rename fails; the next start finishes it.
void finish_commit(const std::string& folder, const std::vector<FileRename>& renames);

// Finishes a commit that a crash interrupted after its journal; false when there was none.
// Throws naming the journal when it cannot be read or a rename fails.
bool finish_interrupted_commit(const std::string& folder);
