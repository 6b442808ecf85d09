// For targets whose reader takes a path: a folder of this process's own, in memory where /dev/shm
// is, that the input is written to once per run. Removed when the process exits normally (a
// crash leaves it, beside its input in the crashes folder).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corpus/file_io.hpp"

struct ScratchFolder {
  std::string path;

  ScratchFolder() {
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    path = std::string(base) + "/mekorot-fuzz-XXXXXX";
    if (!::mkdtemp(path.data())) throw std::runtime_error("mkdtemp failed");
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
};

inline const std::string& scratch_folder() {
  static const ScratchFolder folder;
  return folder.path;
}

inline std::string scratch_path(std::string_view name) {
  return scratch_folder() + "/" + std::string(name);
}

// Makes the file hold bytes, and nothing else.
inline void write_scratch(const std::string& path, std::string_view bytes) {
  const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.fd < 0) throw_file_error("cannot create", path, errno);
  write_all(file.fd, bytes.data(), bytes.size(), 0, path);
}
