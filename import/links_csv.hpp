#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/file_io.hpp"

// The first line of every links file of the export, as it spells it.
inline constexpr std::string_view LINKS_CSV_HEADER =
    "Citation 1,Citation 2,Conection Type,Text 1,Text 2,Category 1,Category 2";

// One record of a links file: its fields, unquoted, valid until the next record is read.
struct LinksCsvRecord {
  std::vector<std::string_view> fields;
  std::size_t number = 0;  // 1 for the first record after the header
};

// Reads a links file of the export (RFC 4180: a field may be quoted, with "" for a quote, and
// then hold commas or line breaks) a record at a time through a buffer of fixed size, so that a
// file of any size is read in bounded memory. A file whose first line is not the header, that
// ends inside a quoted field, or with a record longer than the buffer is malformed: the
// constructor or next() throws std::runtime_error naming it.
class LinksCsv {
 public:
  static constexpr std::size_t BUFFER_BYTES = 1 << 20;

  explicit LinksCsv(std::string path);
  // The next record, or false at the end of the file. Empty lines are passed over.
  bool next(LinksCsvRecord& record);

 private:
  std::string path_;
  FileDescriptor file_;
  std::string buffer_;
  std::string unquoted_;  // the fields of a record with quotes, unquoted
  std::size_t begin_ = 0, end_ = 0;
  bool at_eof_ = false;
  std::size_t records_ = 0;

  bool fill();
  [[noreturn]] void malformed(const std::string& why) const;
  bool split(std::string_view line, LinksCsvRecord& record);
  std::string_view unquoted(std::string_view field, std::size_t record_bytes);
  std::size_t quoted_record_end(std::size_t from) const;
};

// Whether the file at path looks whole: it starts with the header and ends with a line break.
// False for one cut short or a page of HTML; throws for anything but a regular file.
bool is_whole_links_csv(const std::string& path);
