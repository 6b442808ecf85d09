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

// Splits a record into its fields: views into the buffer, or into unquoted_ for a field with a
// doubled quote. False when a quoted field does not close within the line (it may hold a line
// break: the caller reads on to the record's end); a record whose quotes are out of place is
// left without fields, a malformed record.
bool LinksCsv::split(std::string_view line, LinksCsvRecord& record) {
  record.fields.clear();
  unquoted_.clear();
  const char* data = line.data();
  const std::size_t n = line.size();
  std::size_t i = 0;
  for (;;) {
    if (i < n && data[i] == '"') {
      std::size_t close = i + 1;
      bool doubled = false;
      for (;;) {
        const void* quote = std::memchr(data + close, '"', n - close);
        if (!quote) return false;
        close = static_cast<std::size_t>(static_cast<const char*>(quote) - data);
        if (close + 1 < n && data[close + 1] == '"') {
          doubled = true;
          close += 2;
          continue;
        }
        break;
      }
      std::string_view field(data + i + 1, close - i - 1);
      if (doubled) field = unquoted(field, n);
      record.fields.push_back(field);
      i = close + 1;
      if (i < n && data[i] != ',') {
        record.fields.clear();
        return true;
      }
    } else {
      const void* comma = std::memchr(data + i, ',', n - i);
      const std::size_t stop =
          comma ? static_cast<std::size_t>(static_cast<const char*>(comma) - data) : n;
      record.fields.emplace_back(data + i, stop - i);
      i = stop;
    }
    if (i >= n) return true;
    ++i;  // the comma
  }
}

std::string_view LinksCsv::unquoted(std::string_view field, std::size_t record_bytes) {
  if (unquoted_.empty()) unquoted_.reserve(record_bytes);  // no view into it moves
  const std::size_t start = unquoted_.size();
  for (std::size_t i = 0; i < field.size(); ++i) {
    unquoted_ += field[i];
    if (field[i] == '"') ++i;  // the second of a doubled quote
  }
  return {unquoted_.data() + start, unquoted_.size() - start};
}

bool LinksCsv::next(LinksCsvRecord& record) {
  for (;;) {
    const char* data = buffer_.data();
    const auto* nl = static_cast<const char*>(std::memchr(data + begin_, '\n', end_ - begin_));
    if (nl) {
      const std::string_view line =
          without_cr(std::string_view(data + begin_, static_cast<std::size_t>(nl - data) - begin_));
      if (line.empty()) {
        begin_ = static_cast<std::size_t>(nl - data) + 1;
        continue;
      }
      if (split(line, record)) {
        begin_ = static_cast<std::size_t>(nl - data) + 1;
        record.number = ++records_;
        return true;
      }
    }
    // A record with a line break inside quotes, or one the buffer does not hold whole yet.
    const std::size_t stop = quoted_record_end(begin_);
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
      std::size_t quotes = 0;
      for (std::size_t i = begin_; i < end_; ++i) quotes += data[i] == '"';
      if (quotes % 2 != 0) malformed("it ends inside a quoted field");
    }
    const std::size_t end = stop == std::string::npos ? end_ : stop;
    const std::string_view line = without_cr(std::string_view(data + begin_, end - begin_));
    begin_ = std::min(end + 1, end_);
    if (line.empty()) continue;
    record.number = ++records_;
    if (!split(line, record)) record.fields.clear();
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
