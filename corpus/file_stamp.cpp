/*
 * Turns a file's stat data into a FileStamp of device, inode, size and times, so that two stamps
 * can be compared to notice a changed file.
 */
#include <sys/stat.h>

#include "corpus/matrix.hpp"

FileStamp file_stamp(const std::string& path) {
  struct stat st {};
  // A path that cannot be examined gives a default stamp, not an exception.
  if (::stat(path.c_str(), &st) != 0) return {};
  return stamp_of(st);
}

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<unsigned long>(st.st_dev), static_cast<unsigned long>(st.st_ino),
          static_cast<long>(st.st_size),         static_cast<long>(st.st_mtim.tv_sec),
          static_cast<long>(st.st_mtim.tv_nsec), static_cast<long>(st.st_ctim.tv_sec),
          static_cast<long>(st.st_ctim.tv_nsec)};
}

std::string changed_while_running(const std::string& path) {
  return path + " changed on disk while mekorot was running; restart mekorot to use it again";
}
