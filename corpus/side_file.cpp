/*
 * Opens files for reading and examines them through the open descriptor, so the checks concern the
 * very file that is then read.
 */
#include "corpus/side_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

int open_without_waiting(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

std::uint64_t regular_file_size(int fd, const std::string& path, const std::string& advice) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno) + advice);
  }
  // Opening a folder read-only succeeds, so it has to be caught here.
  if (S_ISDIR(st.st_mode)) {
    throw std::runtime_error("cannot read " + path + ": " + std::strerror(EISDIR) + advice);
  }
  if (!S_ISREG(st.st_mode)) {
    throw std::runtime_error("cannot read " + path + ": it is not a regular file" + advice);
  }
  return static_cast<std::uint64_t>(st.st_size);
}

bool has_hole(int fd, std::uint64_t size) {
  // A file system that cannot tell holes says the first is at the end.
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  // A failed lseek counts as no hole. A successful one moves the file offset, which matters to a
  // later plain read.
  return hole >= 0 && static_cast<std::uint64_t>(hole) < size;
}
