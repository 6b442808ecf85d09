/*
 * Keeps a second run out of the working folder with an flock that fails at once instead of
 * waiting.
 */
#include "app/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

namespace {

constexpr const char* LOCK_FILE = ".mekorot.lock";

}  // namespace

std::unique_ptr<FileDescriptor> lock_working_folder() {
  // O_CLOEXEC keeps a spawned browser from inheriting the descriptor, which would hold the lock
  // after this program ends.
  auto lock =
      std::make_unique<FileDescriptor>(::open(LOCK_FILE, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (lock->fd < 0) {
    // The pointer returned here is not null, but its fd is negative and no lock is held.
    if (errno == EROFS || errno == EACCES || errno == EPERM) return lock;
    throw_file_error("cannot create", LOCK_FILE, errno);
  }
  if (::flock(lock->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) throw_file_error("cannot lock", LOCK_FILE, errno);
    throw std::runtime_error("another mekorot is already running in " +
                             std::filesystem::current_path().string() +
                             " (it holds .mekorot.lock); stop it, or start this one in another "
                             "folder");
  }
  return lock;
}
