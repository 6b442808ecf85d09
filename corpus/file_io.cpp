/*
 * Wraps the POSIX file calls so that short transfers and interrupted calls are retried and most
 * failures become exceptions naming the path. Durable writing builds up in steps: write all bytes
 * to a temporary name, flush the file, rename it into place, flush the folder. Reading a whole
 * file opens it without blocking, checks that it is a regular file, and then reads the size found
 * by that check.
 */
#include "corpus/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

// The error number is passed as a value because later calls, even while the message is built, may
// change errno.
void throw_file_error(const std::string& what, const std::string& path, int err) {
  const bool full = err == ENOSPC || err == EDQUOT;
  throw std::runtime_error(what + " " + path + ": " + std::strerror(err) +
                           (full ? " (the disk is full: free some space and try again)" : ""));
}

FileDescriptor::~FileDescriptor() {
  // A failed open leaves -1 here, and then there is nothing to close.
  if (fd >= 0) ::close(fd);
}

void sync_file(int fd, const std::string& path) {
  if (::fsync(fd) != 0) throw_file_error("cannot flush", path, errno);
}

void durable_rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_file_error("cannot rename to", to, errno);
  const auto parent = std::filesystem::path(to).parent_path();
  // A bare file name has an empty parent path, which means the current folder.
  sync_folder(parent.empty() ? "." : parent.string());
}

void sync_folder(const std::string& folder) {
  const FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be flushed (some file systems refuse) does not undo what was done.
  if (dir.fd >= 0) ::fsync(dir.fd);
}

void write_file_flushed(const std::string& path, std::string_view bytes) {
  const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.fd < 0) throw_file_error("cannot create", path, errno);
  try {
    // The exception already carries the error's text when it reaches the handler, so the unlink
    // there cannot disturb it.
    write_all(file.fd, bytes.data(), bytes.size(), 0, path);
    sync_file(file.fd, path);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
}

void write_file_durably(const std::string& path, std::string_view bytes) {
  // The temporary name is in the same folder as the final one because rename cannot move a file
  // between file systems. It is also a fixed name, so two writers of one path at the same time
  // would share it.
  write_file_flushed(path + ".tmp", bytes);
  durable_rename(path + ".tmp", path);
}

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void write_all(int fd, const void* data, std::size_t size, std::size_t offset,
               const std::string& path) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // pwrite may take fewer bytes than asked, so the loop moves on by what was written: of 100
    // bytes at offset 0, a write of 60 leaves 40 at offset 60. The descriptor's own position is
    // not used.
    const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_file_error("cannot write", path, errno);
    p += n;
    offset += static_cast<std::size_t>(n);
    size -= static_cast<std::size_t>(n);
  }
}

bool read_all(int fd, void* to, std::size_t size, std::size_t offset) {
  char* p = static_cast<char*>(to);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before size bytes were read, which counts as a failure like an
    // error does. The buffer may be partly filled by then.
    if (n <= 0) return false;
    p += n;
    offset += static_cast<std::size_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string read_whole_file(const std::string& path) {
  const FileDescriptor file(open_without_waiting(path));
  if (file.fd < 0) throw_file_error("cannot open", path, errno);
  // The size is taken once: bytes appended afterwards are not read, and a file cut short in
  // between makes read_all fail.
  std::string bytes(regular_file_size(file.fd, path), '\0');
  if (!read_all(file.fd, bytes.data(), bytes.size(), 0))
    throw_file_error("cannot read", path, errno ? errno : EIO);
  return bytes;
}

int open_without_waiting(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

std::uint64_t regular_file_size(int fd, const std::string& path, const std::string& advice) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno) + advice);
  }
  // A folder can be opened for reading, so it is caught here and gets the system's own text for
  // EISDIR.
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
  // The end of a file counts as a hole, so a full file of 10 bytes gives 10, which is not below
  // its size. An lseek error gives false. The call moves the descriptor's position, which pread
  // and pwrite ignore.
  return hole >= 0 && static_cast<std::uint64_t>(hole) < size;
}
