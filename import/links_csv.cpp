#include "import/links_csv.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

std::string_view without_cr(std::string_view line) {
  return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

}  // namespace

LinksCsv::LinksCsv(std::string path)
    : path_(std::move(path)), file_(open_without_waiting(path_)), buffer_(BUFFER_BYTES, '\0') {
  if (file_.fd < 0) throw_file_error("cannot read", path_, errno);
  regular_file_size(file_.fd, path_);
  while (!at_eof_ && std::memchr(buffer_.data(), '\n', end_) == nullptr && end_ < BUFFER_BYTES) {
    fill();
  }
  const char* nl = static_cast<const char*>(std::memchr(buffer_.data(), '\n', end_));
  std::string_view first(buffer_.data(), nl ? nl - buffer_.data() : end_);
  begin_ = nl ? first.size() + 1 : end_;
  first = without_cr(first);
  if (first.starts_with(BYTE_ORDER_MARK)) first.remove_prefix(BYTE_ORDER_MARK.size());
  if (first != LINKS_CSV_HEADER) malformed("its first line is not the links files' header");
}

bool LinksCsv::fill() {
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ < BUFFER_BYTES) {
    const ssize_t got = ::read(file_.fd, buffer_.data() + end_, BUFFER_BYTES - end_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw_file_error("cannot read", path_, errno);
    if (got == 0) {
      at_eof_ = true;
      return false;
    }
    end_ += static_cast<std::size_t>(got);
    return true;
  }
  return true;
}

void LinksCsv::malformed(const std::string& why) const {
  throw std::runtime_error(path_ + " is not a links file of the export: " + why);
}

// Where the record that starts at from ends (its line break outside quotes), or npos when the
// buffer ends first.
std::size_t LinksCsv::quoted_record_end(std::size_t from) const {
  const char* data = buffer_.data();
  bool quoted = false;
  for (std::size_t i = from; i < end_; ++i) {
    if (quoted) {
      const void* quote = std::memchr(data + i, '"', end_ - i);
      if (!quote) return std::string::npos;
      i = static_cast<std::size_t>(static_cast<const char*>(quote) - data);
      quoted = false;  // a doubled quote opens again at once
    } else if (data[i] == '"') {
      quoted = true;
    } else if (data[i] == '\n') {
      return i;
    }
  }
  return std::string::npos;
}

void LinksCsv::split_plain(std::string_view line, LinksCsvRecord& record) const {
  record.fields.clear();
  for (;;) {
    const std::size_t comma = line.find(',');
    record.fields.push_back(line.substr(0, comma));
    if (comma == std::string_view::npos) return;
    line.remove_prefix(comma + 1);
  }
}

// A field that does not close its quotes where it ends, or has more after them, leaves the
// record without fields: a malformed record.
void LinksCsv::split_quoted(std::string_view line, LinksCsvRecord& record) {
  record.fields.clear();
  unquoted_.clear();
  unquoted_.reserve(line.size());  // the views below stay valid
  std::size_t i = 0;
  for (;;) {
    if (i < line.size() && line[i] == '"') {
      const std::size_t start = unquoted_.size();
      for (++i;; ++i) {
        if (i >= line.size()) return record.fields.clear();
        if (line[i] != '"') {
          unquoted_ += line[i];
        } else if (i + 1 < line.size() && line[i + 1] == '"') {
          unquoted_ += '"';
          ++i;
        } else {
          ++i;
          break;
        }
      }
      record.fields.emplace_back(unquoted_.data() + start, unquoted_.size() - start);
      if (i < line.size() && line[i] != ',') return record.fields.clear();
    } else {
      const std::size_t comma = std::min(line.find(',', i), line.size());
      record.fields.push_back(line.substr(i, comma - i));
      i = comma;
    }
    if (i >= line.size()) return;
    ++i;  // the comma
  }
}

bool LinksCsv::next(LinksCsvRecord& record) {
  for (;;) {
    const char* data = buffer_.data();
    const auto* nl = static_cast<const char*>(std::memchr(data + begin_, '\n', end_ - begin_));
    std::size_t stop = std::string::npos;
    bool has_quote = false;
    if (nl) {
      stop = static_cast<std::size_t>(nl - data);
      has_quote = std::memchr(data + begin_, '"', stop - begin_) != nullptr;
      if (has_quote) stop = quoted_record_end(begin_);
    }
    if (stop == std::string::npos && !at_eof_) {
      if (end_ - begin_ == BUFFER_BYTES) {
        malformed("record " + std::to_string(records_ + 1) + " is longer than " +
                  std::to_string(BUFFER_BYTES >> 20) + " MiB");
      }
      fill();
      continue;
    }
    if (stop == std::string::npos) {  // the last record, without a line break
      if (begin_ == end_) return false;
      has_quote = std::memchr(data + begin_, '"', end_ - begin_) != nullptr;
      if (has_quote && quoted_record_end(begin_) == std::string::npos) {
        std::size_t quotes = 0;
        for (std::size_t i = begin_; i < end_; ++i) quotes += data[i] == '"';
        if (quotes % 2 != 0) malformed("it ends inside a quoted field");
      }
      stop = end_;
    }
    const std::string_view line = without_cr(std::string_view(data + begin_, stop - begin_));
    begin_ = std::min(stop + 1, end_);
    if (line.empty()) continue;
    record.number = ++records_;
    if (has_quote) {
      split_quoted(line, record);
    } else {
      split_plain(line, record);
    }
    return true;
  }
}

bool is_whole_links_csv(const std::string& path) {
  const FileDescriptor file(open_without_waiting(path));
  if (file.fd < 0) return false;
  const std::uint64_t size = regular_file_size(file.fd, path);
  std::string start(LINKS_CSV_HEADER.size() + BYTE_ORDER_MARK.size(), '\0');
  char last = 0;
  if (size < LINKS_CSV_HEADER.size() || !read_all(file.fd, &last, 1, size - 1)) return false;
  const bool got = read_all(file.fd, start.data(), std::min<std::uint64_t>(start.size(), size), 0);
  const std::string_view head = std::string_view(start).starts_with(BYTE_ORDER_MARK)
                                    ? std::string_view(start).substr(BYTE_ORDER_MARK.size())
                                    : std::string_view(start);
  return got && last == '\n' && head.starts_with(LINKS_CSV_HEADER);
}
