#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

// Run as root (as CI runs), the test's own process acts as the unprivileged user "nobody" while
// this lives, so that file permissions hold for it; folder is opened to that user. Nothing when
// not root.
struct AsNobody {
  static constexpr uid_t NOBODY = 65534;
  bool dropped = false;
  explicit AsNobody(const std::filesystem::path& folder) {
    if (::geteuid() != 0) return;
    ::chmod(folder.c_str(), 0755);
    dropped = ::setegid(NOBODY) == 0 && ::seteuid(NOBODY) == 0;
  }
  ~AsNobody() {
    if (dropped) {
      [[maybe_unused]] const int restored = ::seteuid(0) + ::setegid(0);
    }
  }
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;
};
