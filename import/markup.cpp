/*
 * Turns one unit of HTML into plain text in two passes. The first strips tags, leaves out
 * footnotes and decodes entities, which can itself produce line breaks and spaces; the second
 * therefore comes after it and tidies white space line by line. Malformed markup raises no error:
 * an unclosed '<' or an unknown entity stays in the text.
 */
#include "import/markup.hpp"

#include <cctype>
#include <vector>

#include "text/utf8.hpp"
#include "corpus/whitespace.hpp"

namespace {

// The character of an entity's name ("amp", "#1488", "#x5D0"), or 0 for one we do not know.
char32_t entity_value(std::string_view name) {
  static constexpr std::pair<std::string_view, char32_t> NAMED[] = {
      {"amp", '&'},      {"lt", '<'},        {"gt", '>'},      {"quot", '"'},    {"apos", '\''},
      {"nbsp", 0xA0},    {"thinsp", 0x2009}, {"ensp", 0x2002}, {"emsp", 0x2003}, {"ndash", 0x2013},
      {"mdash", 0x2014}, {"shy", 0xAD},      {"lrm", 0x200E},  {"rlm", 0x200F},
  };
  for (const auto& [entity, value] : NAMED) {
    if (name == entity) return value;
  }
  if (name.size() < 2 || name[0] != '#') return 0;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  char32_t value = 0;
  // "#x5D0" runs 5, then 5 * 16 + 13 = 93, then 93 * 16 = 1488, the same character as "#1488". A
  // name with no digits after "#x" leaves 0 and counts as unknown.
  for (const char c : name.substr(hex ? 2 : 1)) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : hex && std::isxdigit(static_cast<unsigned char>(c))
                          ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                          : -1;
    // Checking the value before each multiplication keeps it far below the 32-bit limit, however
    // many digits follow.
    if (digit < 0 || value > 0x10FFFF) return 0;
    value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
  }
  // Neither NUL, surrogates nor values past Unicode can be written as UTF-8.
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return value;
}

struct Tag {
  std::string name;  // lower case
  bool closing = false;
  bool footnote = false;  // <i class="footnote">
};

// Takes the text between '<' and '>'. A comment or doctype starts with '!', so its name stays
// empty and the caller merely drops it.
Tag parse_tag(std::string_view inside) {
  Tag tag;
  std::size_t i = 0;
  if (i < inside.size() && inside[i] == '/') {
    tag.closing = true;
    ++i;
  }
  while (i < inside.size() && std::isalnum(static_cast<unsigned char>(inside[i]))) {
    tag.name += static_cast<char>(std::tolower(static_cast<unsigned char>(inside[i++])));
  }
  tag.footnote = tag.name == "i" && inside.find("footnote") != std::string_view::npos;
  return tag;
}

// Removes tags, footnotes and entities; line breaks become LF.
std::string strip_markup(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  // Open <i> and <sup> elements, each with whether its content is dropped.
  std::vector<std::pair<std::string, bool>> open;
  // The number of open elements whose content is dropped; text is written only at 0. In a footnote
  // holding a plain <i>, the inner </i> closes an entry that does not drop, so the rest of the
  // footnote is still left out.
  std::size_t dropping = 0;
  for (std::size_t i = 0; i < html.size();) {
    const char c = html[i];
    // A '<' before a space or digit, as in "3 < 5", is text.
    const bool starts_tag = c == '<' && i + 1 < html.size() &&
                            (std::isalpha(static_cast<unsigned char>(html[i + 1])) ||
                             html[i + 1] == '/' || html[i + 1] == '!');
    const std::size_t end = starts_tag ? html.find('>', i) : std::string_view::npos;
    if (end != std::string_view::npos) {  // a '<' that no '>' closes is text
      const Tag tag = parse_tag(html.substr(i + 1, end - i - 1));
      const bool self_closing = html[end - 1] == '/';
      if (tag.name == "br" && dropping == 0) out += '\n';
      if ((tag.name == "i" || tag.name == "sup") && !self_closing) {
        if (!tag.closing) {
          const bool drop = tag.name == "sup" || tag.footnote;
          open.emplace_back(tag.name, drop);
          dropping += drop;
        } else {
          // Closes the innermost open element of that name, passing over others left open inside
          // it. A closing tag with no match changes nothing.
          for (auto it = open.rbegin(); it != open.rend(); ++it) {
            if (it->first != tag.name) continue;
            dropping -= it->second;
            // A reverse iterator's base is one element further on, so next(it).base() is the
            // element that it points to.
            open.erase(std::next(it).base());
            break;
          }
        }
      }
      i = end + 1;
      continue;
    }
    if (c == '&') {
      const std::size_t semi = html.find(';', i);
      // The limit allows names of up to 9 characters, so a bare '&' is not paired with a distant
      // semicolon.
      if (semi != std::string_view::npos && semi - i <= 10) {
        if (const char32_t value = entity_value(html.substr(i + 1, semi - i - 1))) {
          if (dropping == 0) append_utf8(out, value);
          i = semi + 1;
          continue;
        }
      }
    }
    if (dropping == 0) out += c;
    ++i;
  }
  return out;
}

// Each line with its white space collapsed and trimmed; empty lines dropped.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool line_has_text = false, pending_space = false;
  for (const char* p = text.data(); p < text.data() + text.size();) {
    const char* start = p;
    const char32_t c = decode_utf8(p);
    // Tested before is_white_space, so that a line feed ends the line instead of becoming a space.
    if (c == '\n') {
      line_has_text = pending_space = false;
      continue;
    }
    if (is_white_space(c)) {
      pending_space = line_has_text;
      continue;
    }
    if (!line_has_text && !out.empty()) out += '\n';
    if (pending_space) out += ' ';
    out.append(start, p);
    line_has_text = true;
    pending_space = false;
  }
  return out;
}

}  // namespace

std::string plain_text(std::string_view html) { return collapse_white_space(strip_markup(html)); }
