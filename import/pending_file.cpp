/*
 * Writes new contents to a temporary file beside the final path, through a buffer in memory.
 * prepare belongs after the last append, as it flushes and syncs what is there; the destructor
 * unlinks the temporary unless committed is set. same_contents compares two files on disk.
 */
#include "import/pending_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace {

constexpr std::size_t BUFFER_BYTES = 1 << 20;

}  // namespace

PendingFile::PendingFile(std::string final_path)
    : path(std::move(final_path)),
      temporary(path + ".tmp"),
      file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
  if (file.fd < 0) throw_file_error("cannot create", temporary, errno);
  buffer.reserve(BUFFER_BYTES);
}

PendingFile::~PendingFile() {
  if (!committed) ::unlink(temporary.c_str());
}

void PendingFile::append(std::string_view bytes) {
  buffer.append(bytes);
  if (buffer.size() >= BUFFER_BYTES) flush();
}

void PendingFile::flush() {
  write_all(file.fd, buffer.data(), buffer.size(), written, temporary);
  // written is the file offset of the next flush, so it advances only after write_all returns.
  written += buffer.size();
  buffer.clear();
}

// Leaves written alone, so later appends still go to the end. The bytes must not outrun what was
// written before, or the next flush overwrites their tail.
void PendingFile::overwrite_start(std::string_view bytes) {
  flush();
  write_all(file.fd, bytes.data(), bytes.size(), 0, temporary);
}

void PendingFile::prepare() {
  flush();
  sync_file(file.fd, temporary);
}

bool same_contents(const std::string& a, const std::string& b) {
  std::error_code error;
  const auto size = std::filesystem::file_size(a, error);
  if (error || size != std::filesystem::file_size(b, error) || error) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::string chunk_x(BUFFER_BYTES, '\0'), chunk_y(BUFFER_BYTES, '\0');
  while (x && y) {
    x.read(chunk_x.data(), BUFFER_BYTES);
    y.read(chunk_y.data(), BUFFER_BYTES);
    if (x.gcount() != y.gcount() || chunk_x.compare(0, x.gcount(), chunk_y, 0, y.gcount()) != 0) {
      return false;
    }
  }
  // Leaving the loop through a read error rather than the end of both files counts as different.
  return x.eof() && y.eof();
}
