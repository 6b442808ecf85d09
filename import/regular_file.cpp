#include "import/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "corpus/file_io.hpp"

namespace {

std::string kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "something else";
}

[[noreturn]] void refuse(const std::string& what, const std::string& path, mode_t mode) {
  throw NotARegularFile(what + " " + path + ": it is " + kind_of(mode) + ", not a regular file");
}

}  // namespace

simdjson::padded_string read_regular_file(const std::string& path) {
  // O_NONBLOCK: a named pipe opens at once, to be refused, where a plain open would wait for a
  // writer. A regular file reads as it would without it.
  const FileDescriptor file(open_without_waiting(path));
  if (file.fd < 0) throw_file_error("cannot read", path, errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw_file_error("cannot read", path, errno);
  if (!S_ISREG(st.st_mode)) refuse("cannot read", path, st.st_mode);
  const auto size = static_cast<std::size_t>(st.st_size);
  simdjson::padded_string bytes(size);
  errno = 0;
  if (!read_all(file.fd, bytes.data(), size, 0)) {
    // A file cut shorter while it was read is not the file that was there.
    throw_file_error("cannot read", path, errno ? errno : EIO);
  }
  return bytes;
}

bool regular_file_exists(const std::string& path, const std::string& what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw_file_error("cannot look for", path, errno);
  }
  if (!S_ISREG(st.st_mode)) refuse(what, path, st.st_mode);
  return true;
}
