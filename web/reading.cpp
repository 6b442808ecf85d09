/*
 * Answers three JSON requests over a BookLibrary: the list of books, a run of passages of one
 * book, and the passages linked to one passage. The last two resolve the book first, then turn a
 * place or a number into a row, and refuse bad parameters by throwing HttpRefusal before the
 * response is touched. Rows tie the data together: places, titles and links all refer to passages
 * by their row. Links come from the commentaries' places and from links.tsv, and file_links()
 * drops from the second what the first already gives.
 */
#include "web/reading.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "corpus/books.hpp"
#include "corpus/passage_links.hpp"
#include "text/utf8.hpp"
#include "web/ask.hpp"
#include "web/http_refusal.hpp"
#include "web/marks_json.hpp"

namespace {

using nlohmann::json;

// A query parameter's value, or none; one given twice could be read two ways.
std::optional<std::string> parameter(const HttpRequest& request, std::string_view name) {
  std::optional<std::string> value;
  for (const auto& [key, v] : request.query) {
    if (key != name) continue;
    if (value) throw HttpRefusal(400, std::string(name) + " is given more than once");
    value = v;
  }
  return value;
}

std::string required(const HttpRequest& request, std::string_view name) {
  auto value = parameter(request, name);
  if (!value) throw HttpRefusal(400, std::string(name) + " is missing");
  return *value;
}

std::size_t number(const std::string& text, std::string_view name, std::size_t low,
                   std::size_t high) {
  std::size_t n = 0;
  // from_chars() accepts no leading space or '+', nor a '-' for an unsigned type, and reports
  // overflow as an error. Comparing end with the end of the text refuses trailing characters, so
  // "12a" fails.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || n < low ||
      n > high) {
    throw HttpRefusal(400, std::string(name) + " must be a whole number from " +
                               std::to_string(low) + " to " + std::to_string(high));
  }
  return n;
}

// The fallback is returned without a range check. A parameter given with an empty value counts as
// given, so number() refuses it.
std::size_t number_or(const HttpRequest& request, std::string_view name, std::size_t fallback,
                      std::size_t low, std::size_t high) {
  const auto value = parameter(request, name);
  return value ? number(*value, name, low, high) : fallback;
}

// The question the page read these passages for, whose words it marks in them (with mode=quote,
// a quote's runs, as its results were marked); none when q is absent or empty. Checked as the ask
// checks its question.
struct MarkedFor {
  std::string question;
  bool quote = false;
};

std::optional<MarkedFor> question_of(const HttpRequest& request) {
  // Checked before q, so a wrong mode is refused even when there is nothing to mark.
  const auto mode = parameter(request, "mode");
  if (mode && *mode != "quote") throw HttpRefusal(400, "mode must be \"quote\" when given");
  auto q = parameter(request, "q");
  if (!q || q->empty()) return std::nullopt;
  // Comes before the count, so that the length is taken of valid text.
  if (find_invalid_utf8(*q)) throw HttpRefusal(400, "q must be UTF-8");
  if (count_code_points(*q) > MAX_QUESTION_CHARACTERS) {
    throw HttpRefusal(
        400, "q must be at most " + std::to_string(MAX_QUESTION_CHARACTERS) + " characters long");
  }
  // mode can only be "quote" by now, so its presence alone sets the flag.
  return MarkedFor{std::move(*q), mode.has_value()};
}

// Marks a passage or link entry's text for the question, when there is one.
void mark_for(json& entry, const std::optional<MarkedFor>& question) {
  if (question) {
    // The entry must already hold its "text" string, or get_ref() throws. The text is passed by
    // reference, not copied; add_marks() reads it before it adds its own members.
    add_marks(entry, question->question, entry["text"].get_ref<const std::string&>(),
              question->quote);
  }
}

// One book's parts of the library, gathered for a request. Only the key is owned; the references
// must not outlive the BookLibrary.
struct Book {
  std::string key;
  const PassageList& passages;
  const PassageRefs& refs;
  const std::vector<BookTitle>& titles;
};

Book book_named(const BookLibrary& library, std::string key) {
  // Empty lists for a book without places or titles; static because the returned Book refers to
  // them.
  static const PassageRefs no_refs;
  static const std::vector<BookTitle> no_titles;
  const PassageList* passages = find_book(library.all_chunks, key);
  if (!passages) throw HttpRefusal(400, "book \"" + key + "\" is not one of the five books");
  const PassageRefs* refs = find_book(library.all_refs, key);
  const auto* titles = find_book(library.all_titles, key);
  // This moves key away, so the lookups and the refusal that use it must come before.
  return {std::move(key), *passages, refs ? *refs : no_refs, titles ? *titles : no_titles};
}

Book book_of(const HttpRequest& request, const BookLibrary& library) {
  return book_named(library, required(request, "book"));
}

std::size_t row_of_place(const Book& book, const std::string& ref) {
  // Tested first so that a book without places gets its own message and not the one for an unknown
  // ref.
  if (book.refs.empty()) {
    throw HttpRefusal(400, "book \"" + book.key + "\" has no places; read it by position (from)");
  }
  const auto row = find_place(book.refs, book.titles, ref);
  if (!row) throw HttpRefusal(400, "ref \"" + ref + "\" is not a place of " + book.key);
  return *row;
}

// The row must be one of the Gemara's, as api_passages() makes sure. A commentary with nothing on
// that row gets no member, so the object can be empty.
json comment_counts(const BookLibrary& library, std::size_t row) {
  json counts = json::object();
  for (const auto* key : {"rashi", "tosafot"}) {
    const std::size_t n = commentary_links(library, key)->of(row).size();
    if (n) counts[key] = n;
  }
  return counts;
}

// One passage linked to another: by the places (a comment and its Gemara line, "commentary") or
// by links.tsv (its type there).
struct Linked {
  // A Linked owns no text: its views reach into BOOK_FILES, literals and the library's link types,
  // so it must not outlive the library.
  std::string_view book;
  std::size_t at;
  std::string_view type;
};

// The order /links lists them in: the Gemara, its commentaries, then the codes.
std::size_t listing_rank(std::string_view book) {
  static constexpr std::array<std::string_view, 5> ORDER = {"gemara", "rashi", "tosafot", "rambam",
                                                            "shulchan_aruch"};
  // A book that is not in ORDER gets rank 5 and sorts last.
  return std::find(ORDER.begin(), ORDER.end(), book) - ORDER.begin();
}

// Whether the places already link that passage of book to the target: a comment and its line.
bool given_by_places(const BookLibrary& library, std::string_view book, std::size_t row,
                     std::string_view target_book, std::size_t target_at) {
  // Both directions read the same table, the commentary's line for each comment. If line[7] of
  // rashi is 3, then Gemara row 3 to rashi 7 and rashi 7 to Gemara row 3 both count as given. A
  // book without commentary links, or a row past the end of the table, gives false.
  if (book == "gemara") {
    const CommentaryLinks* comments = commentary_links(library, target_book);
    return comments && target_at < comments->line.size() && comments->line[target_at] == row;
  }
  const CommentaryLinks* own = commentary_links(library, book);
  return own && target_book == "gemara" && row < own->line.size() && own->line[row] == target_at;
}

// The passages links.tsv links to that passage, but those the places give already.
std::vector<Linked> file_links(const BookLibrary& library, std::string_view book, std::size_t row) {
  std::vector<Linked> out;
  const PassageLinks& links = library.passage_links;
  // A target names its book by index into BOOK_FILES and its type by index into links.types.
  for (const PassageLinks::Target& t : links.of(book_row(book), row)) {
    const std::string_view key = BOOK_FILES[t.book].key;
    if (given_by_places(library, book, row, key, t.at)) continue;
    out.push_back({key, t.at, links.types[t.type]});
  }
  return out;
}

// Every passage linked to that one, each once: by book in listing order, then by position.
std::vector<Linked> links_of(const BookLibrary& library, std::string_view book, std::size_t row) {
  std::vector<Linked> out;
  if (book == "gemara") {
    for (const std::string_view key : {"rashi", "tosafot"}) {
      for (const auto c : commentary_links(library, key)->of(row)) {
        out.push_back({key, c, "commentary"});
      }
    }
  } else if (const CommentaryLinks* own = commentary_links(library, book)) {
    // A comment has at most one line, so a commentary's passage gets at most one link this way;
    // NONE means it has no line.
    if (row < own->line.size() && own->line[row] != CommentaryLinks::NONE) {
      out.push_back({"gemara", own->line[row], "commentary"});
    }
  }
  for (const Linked& l : file_links(library, book, row)) out.push_back(l);
  // Rashi 9, rambam 4 and rashi 2 come out as rashi 2, rashi 9, rambam 4. Entries equal in book
  // and position keep the order they were added in.
  std::stable_sort(out.begin(), out.end(), [](const Linked& x, const Linked& y) {
    const std::size_t rx = listing_rank(x.book), ry = listing_rank(y.book);
    return rx != ry ? rx < ry : x.at < y.at;
  });
  return out;
}

// How many passages of each other book links.tsv adds to a passage's links.
json link_counts(const BookLibrary& library, std::string_view book, std::size_t row) {
  json counts = json::object();
  for (const Linked& l : file_links(library, book, row)) {
    // operator[] inserts null for a book not met before, which starts its count at 1; two links to
    // rambam and one to rashi give {"rambam":2,"rashi":1}.
    auto& n = counts[std::string(l.book)];
    n = n.is_null() ? 1 : n.get<std::size_t>() + 1;
  }
  return counts;
}

json passage_json(const Book& book, std::size_t row) {
  json p = {{"at", row}, {"text", book.passages[row]}};
  // The bound is taken from canonical alone, so hebrew must run parallel to it. A row past it gets
  // neither member.
  if (row < book.refs.canonical.size()) {
    p["ref"] = book.refs.canonical[row];
    p["he_ref"] = book.refs.hebrew[row];
  }
  return p;
}

void answer_json(HttpResponse& response, const json& body) {
  response.status = 200;
  response.content_type = "application/json; charset=utf-8";
  // Bytes that are not UTF-8 are replaced; by default dump() would throw on them.
  response.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

void api_books(HttpResponse& response, const BookLibrary& library, bool matches_words,
               const std::string& folder) {
  json books = json::array();
  // Going through BOOK_FILES and not the library lists a book that is not loaded too, with 0
  // passages, no places and no titles.
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    const PassageList* passages = find_book(library.all_chunks, key);
    const PassageRefs* refs = find_book(library.all_refs, key);
    const auto* titles = find_book(library.all_titles, key);
    json entry = {{"book", key},
                  {"name", he_name},
                  {"passages", passages ? passages->size() : 0},
                  {"places", refs && !refs->empty()},
                  {"titles", json::array()}};
    // The conditional yields a temporary vector, a copy when there are titles, which the range-for
    // keeps alive through the loop.
    for (const auto& t : titles ? *titles : std::vector<BookTitle>{}) {
      // A title's rows are [begin, end): begin 10 and end 14 give from 10 and count 4.
      entry["titles"].push_back({{"title", t.name},
                                 {"he_title", t.he_name},
                                 {"from", t.begin},
                                 {"count", t.end - t.begin}});
    }
    books.push_back(std::move(entry));
  }
  answer_json(response, {{"matching", matches_words ? "words" : "meaning"},
                         {"folder", folder},
                         {"books", std::move(books)}});
}

void api_passages(const HttpRequest& request, HttpResponse& response, const BookLibrary& library) {
  const Book book = book_of(request, library);
  const auto question = question_of(request);
  const std::size_t total = book.passages.size();
  const auto ref = parameter(request, "ref");
  const auto from = parameter(request, "from");
  // Equal means both were given or neither was.
  if (ref.has_value() == from.has_value()) throw HttpRefusal(400, "give either ref or from");
  std::size_t begin = 0, end = 0;
  if (ref) {
    // Parameters that belong to the other way of asking are refused, not silently ignored.
    if (parameter(request, "count")) throw HttpRefusal(400, "count goes with from, not ref");
    const std::size_t row = row_of_place(book, *ref);
    // The min keeps the unsigned subtraction from wrapping: row 2 with before=5 begins at 0.
    begin = row - std::min(row, number_or(request, "before", 0, 0, MAX_AROUND));
    // end is exclusive, hence the 1 for the row itself: row 2 with after=1 ends at 4, or at total
    // if that is less.
    end = std::min(total, row + 1 + number_or(request, "after", 0, 0, MAX_AROUND));
  } else {
    if (parameter(request, "before") || parameter(request, "after")) {
      throw HttpRefusal(400, "before and after go with ref, not from");
    }
    const std::size_t count = number(required(request, "count"), "count", 1, MAX_PAGE);
    begin = number(*from, "from", 0, SIZE_MAX);
    // An empty book refuses every from. Past this test begin is below total, so adding a count of
    // at most MAX_PAGE does not wrap.
    if (begin >= total) {
      throw HttpRefusal(400, "from " + std::to_string(begin) + " is past the last passage of " +
                                 book.key + " (" + std::to_string(total) + " passages)");
    }
    // The last page may be short: from=95 with count=20 in a book of 100 gives rows 95 to 99.
    end = std::min(total, begin + count);
  }
  json passages = json::array();
  for (std::size_t row = begin; row < end; ++row) {
    json p = passage_json(book, row);
    mark_for(p, question);
    if (book.key == "gemara") {
      json counts = comment_counts(library, row);
      if (!counts.empty()) p["comments"] = std::move(counts);
    }
    json counts = link_counts(library, book.key, row);
    // Left out when empty, like "comments", so a reader of the answer must allow for either being
    // absent.
    if (!counts.empty()) p["links"] = std::move(counts);
    passages.push_back(std::move(p));
  }
  answer_json(response, {{"book", book.key}, {"total", total}, {"passages", std::move(passages)}});
}

void api_links(const HttpRequest& request, HttpResponse& response, const BookLibrary& library) {
  const Book book = book_of(request, library);
  const auto question = question_of(request);
  const auto ref = parameter(request, "ref");
  const auto at = parameter(request, "at");
  if (ref.has_value() == at.has_value()) throw HttpRefusal(400, "give either ref or at");
  const std::size_t total = book.passages.size();
  // Must come before the range for at is worked out: with total 0, total - 1 would wrap to the
  // largest size_t and let any number through.
  if (!ref && total == 0) throw HttpRefusal(400, "book \"" + book.key + "\" has no passages");
  const std::size_t row = ref ? row_of_place(book, *ref) : number(*at, "at", 0, total - 1);
  json links = json::array();
  for (const Linked& l : links_of(library, book.key, row)) {
    // The temporary Book lasts until passage_json() has copied the text and places into the link.
    json link = passage_json(book_named(library, std::string(l.book)), l.at);
    mark_for(link, question);
    link["book"] = l.book;
    link["type"] = l.type;
    links.push_back(std::move(link));
  }
  answer_json(response, {{"links", std::move(links)}});
}
