#include "corpus/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "corpus/file_io.hpp"
#include "text/utf8.hpp"

namespace {

// Length of text without a multi-byte sequence cut off at its end, so that a chunk can be
// validated on its own.
std::size_t without_cut_sequence(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(text[n - back]);
    if ((b & 0xC0u) == 0x80u) continue;  // continuation byte: look further back
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return len > back ? n - back : n;
  }
  return n;
}

// What a file that is not UTF-8 most likely is, from its first bytes, and how to convert it.
std::string encoding_hint(const std::string& path, std::string_view head) {
  const auto byte = [&head](std::size_t i) { return static_cast<unsigned char>(head[i]); };
  const std::string convert = " " + path + " > " + path + ".utf8, then put that in its place";
  if (head.size() >= 2 &&
      ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF))) {
    return "; it is UTF-16 (it starts with a byte-order mark): convert it with iconv -f UTF-16 "
           "-t UTF-8" +
           convert;
  }
  // The old Hebrew code pages put letters at 0xE0-0xFA and, in Windows-1255, vowel points at
  // 0xC0-0xD2; UTF-8 Hebrew is half continuation bytes.
  std::size_t high = 0, hebrew = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (byte(i) < 0x80) continue;
    ++high;
    hebrew += byte(i) >= 0xC0 && byte(i) <= 0xFA;
  }
  if (high >= 4 && hebrew * 10 >= high * 9) {
    return "; it looks like the old Hebrew code page (ISO-8859-8 or Windows-1255): convert it with "
           "iconv -f WINDOWS-1255 -t UTF-8" +
           convert;
  }
  return "";
}

[[noreturn]] void throw_invalid_utf8(const std::string& path, std::size_t offset,
                                     std::string_view head) {
  throw std::runtime_error(path + " is not valid UTF-8 (byte offset " + std::to_string(offset) +
                           ")" + encoding_hint(path, head.substr(0, 4096)));
}

// Reads the whole file and validates it as UTF-8 chunk by chunk, each chunk while it is still in
// the cache: a second pass over a fresh buffer this size would cost as much as the read.
TextBuffer read_valid_utf8(const std::string& path) {
  const FileDescriptor file(open_without_waiting(path));
  if (file.fd < 0) throw_file_error("cannot open", path, errno);
  // One byte more than the size, so reaching the end needs no second buffer.
  TextBuffer bytes(static_cast<std::size_t>(regular_file_size(file.fd, path)) + 1);
  constexpr std::size_t chunk = 256 * 1024;
  std::size_t validated = 0;
  auto validate_to = [&](std::size_t end) {
    if (const auto bad = find_invalid_utf8({bytes.data + validated, end - validated})) {
      throw_invalid_utf8(path, validated + *bad, {bytes.data, bytes.size});
    }
    validated = end;
  };
  for (;;) {
    if (bytes.size == bytes.capacity) bytes.reserve(bytes.capacity * 2);
    const ssize_t n =
        ::read(file.fd, bytes.data + bytes.size, std::min(chunk, bytes.capacity - bytes.size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_file_error("cannot read", path, errno);
    if (n == 0) break;
    bytes.size += static_cast<std::size_t>(n);
    validate_to(validated + without_cut_sequence({bytes.data + validated, bytes.size - validated}));
  }
  validate_to(bytes.size);
  return bytes;
}

}  // namespace

bool path_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw_file_error("cannot look for", path, errno);
}

std::size_t normalise_line_ends(char* text, std::size_t size) {
  char* in = static_cast<char*>(std::memchr(text, '\r', size));
  if (!in) return size;
  char* out = in;
  char* const end = text + size;
  for (; in < end; ++in) {
    if (*in == '\r') {
      *out++ = '\n';
      if (in + 1 < end && in[1] == '\n') ++in;
    } else {
      *out++ = *in;
    }
  }
  return static_cast<std::size_t>(out - text);
}

TextBuffer read_utf8_file(const std::string& path) {
  TextBuffer text = read_valid_utf8(path);
  text.size = normalise_line_ends(text.data, text.size);
  return text;
}
