/*
 * Reads and writes 2-D arrays of little-endian doubles as NPY files. read_npy opens a file, hands
 * its first bytes to parse_npy and the small dict parser behind it, and returns a Matrix that
 * holds the open file but no rows. Both writers give write_rows_flushed a callback, which it asks
 * for rows chunk by chunk once the npy_header text is written. Parsing errors are thrown as bare
 * reasons, to which read_npy adds the file's name.
 */
#include "corpus/npy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "corpus/file_io.hpp"

namespace {

constexpr std::string_view MAGIC = "\x93NUMPY";
constexpr std::size_t ALIGN = 64;
// numpy leaves room for the row count to grow to this many digits.
constexpr std::size_t GROWTH_AXIS_MAX_DIGITS = 21;
// The most of a file read for its header: numpy itself writes headers of a few hundred bytes.
constexpr std::size_t MAX_HEAD = 1u << 16;
constexpr std::size_t WRITE_ROWS = 256;

[[noreturn]] void bad(const std::string& reason) { throw std::runtime_error(reason); }

// A strict reader of the header's Python dict literal: string keys, and values that are
// strings, True/False, or tuples of non-negative integers.
struct DictReader {
  std::string_view s;
  // The next unread character, never past s.size(). A method leaves it just after what it
  // accepted; after a failed take or word only blanks have been passed, so the caller can try
  // something else.
  std::size_t i = 0;

  void skip_space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  bool take(char c) {
    skip_space();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!take(c)) bad(std::string("header: expected '") + c + "'");
  }
  std::string string_literal() {
    skip_space();
    if (i >= s.size() || (s[i] != '\'' && s[i] != '"')) bad("header: expected a string");
    const char quote = s[i++];
    const std::size_t end = s.find(quote, i);
    if (end == std::string_view::npos) bad("header: unterminated string");
    std::string value(s.substr(i, end - i));
    // With backslashes refused, the first matching quote is sure to be the string's end.
    if (value.find('\\') != std::string::npos) bad("header: escapes are not supported");
    i = end + 1;
    return value;
  }
  bool word(std::string_view w) {
    skip_space();
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  std::size_t integer() {
    skip_space();
    if (i >= s.size() || s[i] < '0' || s[i] > '9') bad("header: shape must hold integers >= 0");
    std::size_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      const std::size_t digit = static_cast<std::size_t>(s[i++] - '0');
      // Tested before multiplying, since size_t would wrap silently. With 64 bits,
      // 1844674407370955161 can still take a 5 but not a 6, which would pass 18446744073709551615.
      if (v > (std::numeric_limits<std::size_t>::max() - digit) / 10)
        bad("header: shape too large");
      v = v * 10 + digit;
    }
    return v;
  }
  // Follows Python's forms: () gives no items, (3,) one, and (3, 4) or (3, 4,) two. (3) is
  // refused, as Python reads it as a plain integer.
  std::vector<std::size_t> tuple() {
    expect('(');
    std::vector<std::size_t> items;
    while (!take(')')) {
      items.push_back(integer());
      if (!take(',')) {
        expect(')');
        if (items.size() == 1) bad("header: a one-item tuple needs a comma");
        break;
      }
    }
    return items;
  }
};

struct HeaderDict {
  std::optional<std::string> descr;
  std::optional<bool> fortran_order;
  std::optional<std::vector<std::size_t>> shape;
};

// Keys may come in any order but only once: a key whose field is already set falls through to the
// last branch and is refused.
HeaderDict parse_dict(std::string_view text) {
  DictReader r{text};
  HeaderDict d;
  r.expect('{');
  while (!r.take('}')) {
    const std::string key = r.string_literal();
    r.expect(':');
    if (key == "descr" && !d.descr) {
      d.descr = r.string_literal();
    } else if (key == "fortran_order" && !d.fortran_order) {
      if (r.word("True")) {
        d.fortran_order = true;
      } else if (r.word("False")) {
        d.fortran_order = false;
      } else {
        bad("header: fortran_order must be True or False");
      }
    } else if (key == "shape" && !d.shape) {
      d.shape = r.tuple();
    } else {
      bad("header: unexpected or repeated key '" + key + "'");
    }
    if (!r.take(',')) {
      r.expect('}');
      break;
    }
  }
  for (; r.i < text.size(); ++r.i) {
    if (text[r.i] != ' ' && text[r.i] != '\t' && text[r.i] != '\n') bad("header: text after dict");
  }
  if (!d.descr || !d.fortran_order || !d.shape)
    bad("header: missing descr, fortran_order or shape");
  return d;
}

std::uint32_t little_endian(std::string_view bytes) {
  std::uint32_t v = 0;
  // Goes from the last byte to the first, so the hex bytes 76 00 give 0x76 = 118. The cast keeps a
  // byte of 0x80 or more from being sign-extended over the higher bits.
  for (std::size_t k = bytes.size(); k-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[k]);
  return v;
}

[[noreturn]] void bad_cache(const std::string& path, const std::string& reason) {
  throw std::runtime_error(path + " is not a usable vector cache (" + reason +
                           "); delete it to rebuild it");
}

// Writes an NPY file of rows x width, WRITE_ROWS rows at a time as next(first, n) gives them,
// flushed to disk; a failure removes it.
void write_rows_flushed(const std::string& path, std::size_t rows, std::size_t width,
                        const std::function<const double*(std::size_t, std::size_t)>& next) {
  const std::string header = npy_header(rows, width);
  // O_TRUNC empties an existing file at once, so next must not read its rows from this same path.
  // The open stands outside the try block: a file that could not be opened is not unlinked.
  const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.fd < 0) throw_file_error("cannot create", path, errno);
  try {
    write_all(file.fd, header.data(), header.size(), 0, path);
    const std::size_t row_bytes = width * sizeof(double);
    for (std::size_t first = 0; first < rows; first += WRITE_ROWS) {
      const std::size_t n = std::min(WRITE_ROWS, rows - first);
      // The pointer from next is used only until write_all returns, so next may refill one buffer.
      // With a 128-byte header and 768 columns, row 256 lands at 128 + 256 * 6144 = 1,572,992.
      write_all(file.fd, next(first, n), n * row_bytes, header.size() + first * row_bytes, path);
    }
    sync_file(file.fd, path);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
}

// Copies rows [first, first + n) of m, width wide, to out: read straight from its file, or from
// its memory.
void copy_rows(const Matrix& m, std::size_t first, std::size_t n, std::size_t width, double* out) {
  // A wrong width or range is a caller's mistake, hence logic_error; unchecked, the copy could run
  // outside the source or misplace rows in out.
  if (m.width != width || first + n > m.rows) {
    throw std::logic_error("rows that " + (m.path.empty() ? "a matrix" : m.path) + " lacks");
  }
  const std::size_t row_bytes = m.width * sizeof(double);
  if (!m.file) {
    std::memcpy(out, m.row(first), n * row_bytes);
  } else if (!read_all(m.file->fd, out, n * row_bytes, m.data_offset + first * row_bytes)) {
    throw std::runtime_error(changed_while_running(m.path));
  }
}

}  // namespace

std::string npy_header(std::size_t rows, std::size_t width) {
  const std::string rows_text = std::to_string(rows);
  std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + rows_text + ", " +
                     std::to_string(width) + "), }";
  // Brings the row count and its padding to 21 characters, so the header's length does not depend
  // on the number of rows.
  if (rows_text.size() < GROWTH_AXIS_MAX_DIGITS) {
    dict.append(GROWTH_AXIS_MAX_DIGITS - rows_text.size(), ' ');
  }
  // Counts the magic, two version bytes, two length bytes, the dict and a line feed. For 1000 x
  // 768 the dict has 64 characters, 81 after the growth padding, so unpadded is 92 and 36 more
  // spaces make the header 128 bytes.
  const std::size_t unpadded = MAGIC.size() + 2 + 2 + dict.size() + 1;
  dict.append((ALIGN - unpadded % ALIGN) % ALIGN, ' ');
  dict += '\n';
  std::string header(MAGIC);
  header += '\x01';
  header += '\x00';
  header += static_cast<char>(dict.size() & 0xFF);
  header += static_cast<char>(dict.size() >> 8);
  return header + dict;
}

NpyLayout parse_npy(std::string_view head, std::size_t file_size) {
  if (head.size() < 10 || head.substr(0, MAGIC.size()) != MAGIC) bad("not an NPY file");
  const int major = static_cast<unsigned char>(head[6]);
  const int minor = static_cast<unsigned char>(head[7]);
  if (major < 1 || major > 3 || minor != 0) {
    bad("NPY version " + std::to_string(major) + "." + std::to_string(minor) + " is not supported");
  }
  // Version 1.0 stores the header's length in two bytes, the later ones in four.
  const std::size_t len_size = major == 1 ? 2 : 4;
  if (head.size() < 8 + len_size) bad("header cut short");
  const std::size_t header_len = little_endian(head.substr(8, len_size));
  const std::size_t data_offset = 8 + len_size + header_len;
  // The two limits differ: past file_size the file itself is cut short, while past head.size() the
  // header is merely longer than the part that was read. After the first check, file_size -
  // data_offset cannot wrap.
  if (data_offset > file_size) bad("header runs past the end of the file");
  if (data_offset > head.size()) bad("header longer than " + std::to_string(MAX_HEAD) + " bytes");
  const std::string_view header = head.substr(8 + len_size, header_len);
  if (header.empty() || header.back() != '\n') bad("header does not end in a line feed");
  const HeaderDict d = parse_dict(header);
  if (*d.descr != "<f8") bad("element type " + *d.descr + ", expected <f8");
  if (*d.fortran_order) bad("Fortran order, expected C order");
  if (d.shape->size() != 2) bad("a " + std::to_string(d.shape->size()) + "-D array, expected 2-D");
  const std::size_t rows = (*d.shape)[0], width = (*d.shape)[1];
  // Keeps rows * width * 8 from overflowing below, where a huge shape could otherwise wrap round
  // to match a small file. A width of 0 must skip the division.
  if (width != 0 && rows > (std::numeric_limits<std::size_t>::max() / 8) / width) {
    bad("shape too large");
  }
  if (file_size - data_offset != rows * width * 8) {
    bad("holds " + std::to_string(file_size - data_offset) + " data bytes, the shape needs " +
        std::to_string(rows * width * 8));
  }
  return {rows, width, data_offset};
}

Matrix read_npy(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer that never comes (the flag does
  // nothing to a regular file's reads).
  auto file = std::make_shared<const FileDescriptor>(open_without_waiting(path));
  if (file->fd < 0) throw_file_error("cannot open", path, errno);
  struct stat st {};
  // Asks the open descriptor, not the path, so the size and stamp belong to the file being read
  // even if the path is replaced. The stamp is taken before any byte is read, so a later change
  // can show against it.
  if (::fstat(file->fd, &st) != 0) throw_file_error("cannot read", path, errno);
  if (!S_ISREG(st.st_mode)) bad_cache(path, "not a regular file");
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) bad_cache(path, "empty file");
  std::string head(std::min(size, MAX_HEAD), '\0');
  if (!read_all(file->fd, head.data(), head.size(), 0))
    throw_file_error("cannot read", path, errno);
  NpyLayout layout;
  try {
    layout = parse_npy(head, size);
  } catch (const std::runtime_error& e) {
    bad_cache(path, e.what());
  }
  // The first questions read every row: have the kernel bring them in meanwhile.
  ::posix_fadvise(file->fd, 0, 0, POSIX_FADV_WILLNEED);
  return Matrix{layout.rows, layout.width,       nullptr,     nullptr, std::move(file),
                path,        layout.data_offset, stamp_of(st)};
}

void write_npy(const std::string& path, const Matrix& matrix) {
  std::vector<double> buffer;
  write_rows_flushed(path, matrix.rows, matrix.width, [&](std::size_t first, std::size_t n) {
    return read_rows(matrix, first, n, buffer);
  });
}

void write_npy_gathered(const std::string& path, std::size_t width,
                        std::span<const RowSource> rows) {
  std::vector<double> chunk;
  write_rows_flushed(path, rows.size(), width, [&](std::size_t first, std::size_t n) {
    chunk.resize(n * width);
    for (std::size_t i = 0; i < n;) {
      const RowSource& source = rows[first + i];
      // Neighbouring rows of one source are joined into a single copy: (A, 5), (A, 6), (A, 7), (B,
      // 0) take two copies, not four. A run ends with the chunk at the latest.
      std::size_t run = 1;
      while (i + run < n && rows[first + i + run].from == source.from &&
             rows[first + i + run].row == source.row + run) {
        ++run;
      }
      copy_rows(*source.from, source.row, run, width, &chunk[i * width]);
      i += run;
    }
    return static_cast<const double*>(chunk.data());
  });
}
