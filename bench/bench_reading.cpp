// The study routes at scale: five books of 100,000 passages (the shared corpus's real passages
// over and over when it is there, made-up ones otherwise) with places in the export's form.
// - an all-books quote search against a plain read of the passages' bytes, in the same run;
// - /passages with count=200 and /links, answered by their handlers; /links again with a links.tsv
//   of 45,000 links between the Gemara and the codes, and the time to read it;
// - the memory the titles and links take a passage;
// - a single-book search within one tractate of a 100,000-row book against the whole book, by the
//   compact copy and by the 64-bit rows.
//
// Run: build/bench/bench_reading

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/library.hpp"
#include "corpus/books.hpp"
#include "corpus/file_io.hpp"
#include "corpus/passage_links.hpp"
#include "corpus/passages.hpp"
#include "corpus/whitespace.hpp"
#include "retrieval/compact_rows.hpp"
#include "retrieval/quote_search.hpp"
#include "retrieval/ranking.hpp"
#include "web/reading.hpp"

namespace {

// The size of every book. Some rows below are fixed numbers: 77,777, 99,999 (asked as the last of
// its book), the page from 50,000 and the tractate from row 40,000. A smaller value here would put
// them past the end.
constexpr std::size_t PASSAGES = 100'000;
constexpr std::size_t SEGMENTS_PER_AMUD = 20;
constexpr std::size_t TRACTATE_ROWS = 5'000;  // a tractate of the benchmark's Gemara

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy because it sorts, so callers keep their order. An even count gives the upper of the
// two middle values: of 20 times, v[10], the eleventh smallest. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Returns strings that own their bytes, so nothing returned points into a list from load_corpus.
// Of the shared corpus only gemara.txt is looked for; when it is there, every book's file is read.
std::vector<std::string> source_passages() {
  const std::filesystem::path corpus = std::filesystem::path(MEKOROT_SHARED_DIR) / "corpus";
  std::vector<std::string> out;
  if (std::filesystem::exists(corpus / "gemara.txt")) {
    for (const auto& [key, file, he_name] : BOOK_FILES) {
      for (const auto p : load_corpus((corpus / std::string(file)).string())) out.emplace_back(p);
    }
    std::printf("passages: the shared corpus's %zu, over and over\n", out.size());
    return out;
  }
  // A fixed seed gives the same made-up passages in every run, so timings of two runs compare. The
  // 2,000 passages of 30 words are each used 50 times to fill a book of 100,000.
  std::mt19937 rng(7);
  const char* words[] = {"אמר",   "רבי",  "יוחנן", "מאימתי", "קורין", "את",  "שמע",  "בערבין",
                         "תפילה", "ברכה", "הלכה",  "משנה",   "גמרא",  "שבת", "מצוה", "חכמים"};
  for (int i = 0; i < 2000; ++i) {
    std::string p;
    for (int w = 0; w < 30; ++w) p += std::string(w ? " " : "") + words[rng() % 16];
    out.push_back(p);
  }
  std::printf("passages: made up (no shared corpus)\n");
  return out;
}

// Places as mekorot-import writes them: the Gemara in tractates of TRACTATE_ROWS segments, 20 an
// amud; a comment of Rashi or Tosafot on each segment in turn.
std::string place_of(std::size_t row, const std::string& prefix, bool comment) {
  // Row 77,777 is tractate 15, segment 2,777 within it, amud 138. Two amudim make a page and pages
  // begin at 2, so 138 / 2 + 2 = 71, even for side a, and 2,777 % 20 + 1 = 18: "Tractate15
  // 71a:18".
  const std::size_t tractate = row / TRACTATE_ROWS, in = row % TRACTATE_ROWS;
  const std::size_t amud = in / SEGMENTS_PER_AMUD;
  std::string place = prefix + "Tractate" + std::to_string(tractate) + " " +
                      std::to_string(amud / 2 + 2) + (amud % 2 ? "b" : "a") + ":" +
                      std::to_string(in % SEGMENTS_PER_AMUD + 1);
  // A comment's place is its segment's place with ":1" added, so row n of Rashi or Tosafot is the
  // one comment on row n of the Gemara.
  return comment ? place + ":1" : place;
}

struct Texts {
  std::vector<std::shared_ptr<std::string>> keep;
};

// Joins the passages into one string and only then makes the views: appending can move the
// string's buffer, which would leave earlier views dangling. The offset starts each book at
// another source passage, and the modulo wraps round when the source runs out.
PassageList passage_list(const std::vector<std::string>& source, std::size_t offset, Texts& texts) {
  auto text = std::make_shared<std::string>();
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < PASSAGES; ++i) {
    starts.push_back(text->size());
    *text += source[(i + offset) % source.size()];
  }
  // One start more than there are passages, so that starts[i + 1] is the end of passage i for the
  // last one too.
  starts.push_back(text->size());
  PassageList list;
  for (std::size_t i = 0; i < PASSAGES; ++i) {
    list.items.emplace_back(text->data() + starts[i], starts[i + 1] - starts[i]);
  }
  // The views point into *text, so the list must hold it for as long as they are used. The string
  // sits behind a shared pointer, so moving the list does not move the bytes.
  list.storage = text;
  texts.keep.push_back(text);
  return list;
}

// Only the Gemara and its two commentaries get places; the other books get empty refs, which is
// why a Rambam passage is later asked for by row number and not by ref. As in passage_list, the
// views are made once the text has stopped growing.
PassageRefs refs_for(const std::string& key) {
  if (key != "gemara" && key != "rashi" && key != "tosafot") return {};
  const std::string prefix = key == "gemara" ? "" : key == "rashi" ? "Rashi on " : "Tosafot on ";
  auto text = std::make_shared<std::string>();
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < PASSAGES; ++i) {
    starts.push_back(text->size());
    *text += place_of(i, prefix, key != "gemara");
  }
  starts.push_back(text->size());
  PassageRefs refs;
  for (std::size_t i = 0; i < PASSAGES; ++i) {
    const std::string_view place(text->data() + starts[i], starts[i + 1] - starts[i]);
    // Both forms view the same bytes: the made places have no separate Hebrew wording.
    refs.canonical.push_back(place);
    refs.hebrew.push_back(place);
  }
  refs.storage = text;
  return refs;
}

// Reads every byte of the passages once, on `threads` threads: the floor of any scan of them.
double plain_read_ms(const BookLibrary& library, std::size_t threads) {
  // The fastest of five passes is returned, not the median: a floor should hold as little of the
  // machine's other work as possible.
  std::vector<double> runs;
  for (int pass = 0; pass < 5; ++pass) {
    const auto start = Clock::now();
    std::vector<std::size_t> sums(threads);
    {
      // The inner block ends by joining the threads, so all sums are written before they are read
      // and the time covers the slowest thread.
      std::vector<std::jthread> workers;
      for (std::size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          // Each thread adds into a local and stores it once at the end; adding straight into sums
          // would have the threads writing to neighbouring memory all the while.
          std::size_t sum = 0;
          for (const auto& [key, passages] : library.all_chunks) {
            // Threads take passages in turn: of two, one reads rows 0, 2, 4 and the other 1, 3, 5.
            // Each passage is read by exactly one thread.
            for (std::size_t i = t; i < passages.size(); i += threads) {
              for (const char c : passages[i]) sum += static_cast<unsigned char>(c);
            }
          }
          sums[t] = sum;
        });
      }
    }
    // A volatile write has to be carried out, so the compiler cannot drop the reading that feeds
    // it as unused.
    volatile std::size_t sink = sums[0];
    (void)sink;
    runs.push_back(ms_since(start));
  }
  return *std::min_element(runs.begin(), runs.end());
}

// Times 20 quotes of four words in a row, each cut from a random source passage, so every quote
// stands in the source texts. The seed is fixed, so the same source gives the same quotes.
void bench_quotes(const BookLibrary& library, const std::vector<std::string>& source) {
  std::size_t bytes = 0;
  for (const auto& [key, passages] : library.all_chunks) {
    for (const auto p : passages) bytes += p.size();
  }
  const double floor1 = plain_read_ms(library, 1), floor2 = plain_read_ms(library, 2);
  std::mt19937 rng(11);
  std::vector<double> times;
  std::size_t found = 0;
  for (int q = 0; q < 20; ++q) {
    const auto words = split_at_white_space(source[rng() % source.size()]);
    // A passage too short for a quote is drawn again without using up one of the 20 turns; the
    // source must hold some passage of four words or more for the loop to end. The check also
    // keeps words.size() - 3 below from wrapping.
    if (words.size() < 4) {
      --q;
      continue;
    }
    // A passage of 10 words has 7 possible starts, 0 to 6; the last takes words 6 to 9.
    const std::size_t start = rng() % (words.size() - 3);
    std::string quote;
    for (std::size_t w = 0; w < 4; ++w) quote += (w ? " " : "") + std::string(words[start + w]);
    const auto t = Clock::now();
    found += search_quote(library, quote, std::nullopt).total;
    times.push_back(ms_since(t));
  }
  std::printf(
      "all-books quote search over %.0f MB: median %.1f ms, slowest %.1f ms (%zu matches in all); "
      "plain read of the same bytes %.1f ms on one thread, %.1f ms on two: %.2f x the one-thread "
      "read (goal <= 4 x)\n",
      static_cast<double>(bytes) / 1e6, median(times),
      *std::max_element(times.begin(), times.end()), found, floor1, floor2, median(times) / floor1);
}

// Calls the handler directly, with no server or socket in the time. Each of the 20 runs gets a new
// response, made before the clock starts, so no run appends to an earlier answer.
double handler_ms(const HttpRequest& request, const BookLibrary& library, bool links) {
  std::vector<double> times;
  for (int i = 0; i < 20; ++i) {
    HttpResponse response;
    const auto t = Clock::now();
    links ? api_links(request, response, library) : api_passages(request, response, library);
    times.push_back(ms_since(t));
  }
  return median(times);
}

void bench_routes(const BookLibrary& library) {
  auto request = [](const char* path, HeaderList query) {
    HttpRequest r;
    r.method = "GET";
    r.path = path;
    r.query = std::move(query);
    return r;
  };
  const std::string middle = place_of(77'777, "", false);
  const HttpRequest page =
      request("/passages", {{"book", "gemara"}, {"from", "50000"}, {"count", "200"}});
  const HttpRequest around = request(
      "/passages", {{"book", "gemara"}, {"ref", middle}, {"before", "100"}, {"after", "100"}});
  const HttpRequest gemara_links = request("/links", {{"book", "gemara"}, {"ref", middle}});
  // Row 99,999 is "Rashi on Tractate19 126b:20:1", the last place refs_for makes for Rashi.
  const HttpRequest comment_links =
      request("/links", {{"book", "rashi"}, {"ref", place_of(99'999, "Rashi on ", true)}});
  std::printf(
      "/passages count=200: %.2f ms; ref with before=after=100: %.2f ms; /links of a Gemara "
      "segment: %.3f ms, of a comment (the last of its book): %.3f ms (goal < 5 ms)\n",
      handler_ms(page, library, false), handler_ms(around, library, false),
      handler_ms(gemara_links, library, true), handler_ms(comment_links, library, true));
  // Counts capacity, not size, so spare room in the vectors is charged too. The sum is divided by
  // the passages of all five books, including those without places or commentary links.
  std::size_t bytes = 0, passages = 0;
  for (const CommentaryLinks* l : {&library.rashi_links, &library.tosafot_links}) {
    bytes += (l->line.capacity() + l->first.capacity() + l->comments.capacity()) * 4;
  }
  for (const auto& [key, titles] : library.all_titles)
    bytes += titles.capacity() * sizeof(BookTitle);
  for (const auto& [key, p] : library.all_chunks) passages += p.size();
  std::printf("titles and links: %.1f MB, %.1f bytes a passage of the five books (goal <= 16)\n",
              static_cast<double>(bytes) / 1e6,
              static_cast<double>(bytes) / static_cast<double>(passages));
}

// A links file of the full size's shape: ~45,000 links, most between the Gemara and the Rambam or
// the Shulchan Aruch, some between the two codes; a few Gemara segments with many.
std::string synthetic_links(const BookLibrary& library) {
  std::mt19937 rng(11);
  // Both ends of this distribution are included, hence PASSAGES - 1 for the last row.
  std::uniform_int_distribution<std::uint32_t> row(0, PASSAGES - 1);
  // The set drops links drawn twice, so the loops below run until that many different links exist:
  // 27,000 from Rambam to Gemara, then 15,000 and 3,000 from the Shulchan Aruch. It also gives the
  // file a fixed order, by book row and then passage.
  std::set<std::tuple<std::size_t, std::uint32_t, std::size_t, std::uint32_t>> links;
  const std::size_t sa = book_row("shulchan_aruch"), rambam = book_row("rambam"),
                    gemara = book_row("gemara");
  while (links.size() < 27'000) links.insert({rambam, row(rng), gemara, row(rng)});
  while (links.size() < 42'000) links.insert({sa, row(rng), gemara, row(rng)});
  while (links.size() < 45'000) links.insert({sa, row(rng), rambam, row(rng)});
  // Ties Rambam rows 0, 101, 202 and so on to 3,939 to one Gemara segment, on top of its random
  // links. bench_links relies on both ends: it asks for row 77,777 as the segment with the most
  // links and for Rambam row 0 as a linked halacha.
  for (std::uint32_t i = 0; i < 40; ++i) links.insert({rambam, i * 101, gemara, 77'777});
  std::string text = std::string(LINKS_HEADER) + "\n";
  for (const std::size_t book : {sa, rambam, gemara}) {
    const auto& passages = find_book(library.all_chunks, BOOK_FILES[book].key)->items;
    // Sixteen hex digits and the closing zero.
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016llx",
                  static_cast<unsigned long long>(places_text_digest(passages)));
    text += "#text " + std::string(BOOK_FILES[book].key) + " " + digest + "\n";
  }
  for (const auto& [a, at_a, b, at_b] : links) {
    text += std::string(BOOK_FILES[a].key) + "\t" + std::to_string(at_a) + "\t" +
            std::string(BOOK_FILES[b].key) + "\t" + std::to_string(at_b) +
            "\tein mishpat / ner mitsvah\n";
  }
  return text;
}

// Lists the books in the order of BOOK_FILES, so a position here is the book's row there. The
// spans view the library's own lists and copy nothing. Every book must already be in the library,
// as the result of find_book is used unchecked.
std::vector<std::span<const std::string_view>> book_passages(const BookLibrary& library) {
  std::vector<std::span<const std::string_view>> books;
  for (const auto& book : BOOK_FILES)
    books.emplace_back(find_book(library.all_chunks, book.key)->items);
  return books;
}

// links.tsv read at start, then /links of linked passages both ways and /passages with counts.
void bench_links(BookLibrary& library) {
  // The process id in the name keeps two benchmarks running at once from overwriting each other's
  // file.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("bench-links-" + std::to_string(::getpid()) + ".tsv"))
                               .string();
  const std::string text = synthetic_links(library);
  write_file_durably(path, text);
  const auto start = Clock::now();
  // Stores the links in the library itself, so every handler call after this sees them. The
  // measured time includes gathering the spans and replacing the old links.
  library.passage_links = load_passage_links(path, book_passages(library));
  const double load_ms = ms_since(start);
  std::filesystem::remove(path);
  std::size_t bytes = library.passage_links.types.size() * sizeof(std::string);
  for (std::size_t b = 0; b < BOOK_FILES.size(); ++b) {
    bytes += library.passage_links.first[b].capacity() * 4 +
             library.passage_links.targets[b].capacity() * sizeof(PassageLinks::Target);
  }
  std::printf("links.tsv of 45,000 links (%.1f MB) read in %.1f ms, kept in %.1f MB\n",
              static_cast<double>(text.size()) / 1e6, load_ms, static_cast<double>(bytes) / 1e6);
  // A Gemara segment with links, the one with the most (40 halachot and its comments), a halacha.
  const std::size_t gemara = book_row("gemara");
  // Looks for the first Gemara row with any link. It has no bound of its own: the links to row
  // 77,777 in the file are what stop it at the latest.
  std::size_t linked = 0;
  while (library.passage_links.of(gemara, linked).empty()) ++linked;
  auto request = [](const char* path, HeaderList query) {
    HttpRequest r;
    r.method = "GET";
    r.path = path;
    r.query = std::move(query);
    return r;
  };
  const HttpRequest typical =
      request("/links", {{"book", "gemara"}, {"ref", place_of(linked, "", false)}});
  const HttpRequest most =
      request("/links", {{"book", "gemara"}, {"ref", place_of(77'777, "", false)}});
  // Asked for by row, since the Rambam has no places here.
  const HttpRequest halacha = request("/links", {{"book", "rambam"}, {"at", "0"}});
  const HttpRequest page =
      request("/passages", {{"book", "gemara"}, {"from", "50000"}, {"count", "200"}});
  std::printf(
      "/links with links.tsv: of a linked Gemara segment %.3f ms, of the segment with 40 halachot "
      "%.3f ms, of a Rambam halacha %.3f ms (goal < 5 ms); /passages count=200 with link counts "
      "%.2f ms\n",
      handler_ms(typical, library, true), handler_ms(most, library, true),
      handler_ms(halacha, library, true), handler_ms(page, library, false));
}

// Compares four searches with the same query and the same count of 3, so they differ only in the
// range of rows and the form they are stored in. The values alone take 100,000 x 1,024 x 8 bytes,
// about 819 MB.
void bench_within() {
  constexpr std::size_t width = 1024;
  auto data = std::make_shared<std::vector<double>>(PASSAGES * width);
  std::mt19937_64 rng(5);
  // The shift leaves 53 random bits, as many as a double holds exactly; dividing by 2^53 gives [0,
  // 1), and taking away 0.5 centres the values on zero.
  for (auto& x : *data) x = static_cast<double>(rng() >> 11) / 9007199254740992.0 - 0.5;
  const auto matrix =
      std::make_shared<const Matrix>(rows_in_memory(PASSAGES, width, data->data(), data));
  // value() throws if no compact copy was made, which ends the benchmark.
  const CompactRows compact = make_compact_rows(matrix).value();
  std::vector<double> q(width);
  for (auto& x : q) x = static_cast<double>(rng() >> 11) / 9007199254740992.0 - 0.5;
  // The end is exclusive: rows 40,000 to 44,999, the whole of tractate 8 as place_of numbers them.
  const RowRange tractate{40'000, 40'000 + TRACTATE_ROWS};
  auto time = [&](auto&& search) {
    std::vector<double> times;
    for (int i = 0; i < 15; ++i) {
      const auto t = Clock::now();
      search();
      times.push_back(ms_since(t));
    }
    return median(times);
  };
  const double exact_book = time([&] { top_rows(*matrix, PASSAGES, q, 3); });
  const double exact_tractate = time([&] { top_rows(*matrix, tractate, q, 3); });
  const double compact_book = time([&] { compact_top_rows(compact, PASSAGES, q, 3); });
  const double compact_tractate = time([&] { compact_top_rows(compact, tractate, q, 3); });
  // Searches once more outside the timing to get the rows themselves; the check below covers the
  // compact search only.
  const auto rows = compact_top_rows(compact, tractate, q, 3).top;
  bool inside = true;
  for (std::size_t i = 0; i < rows.size; ++i) {
    inside &= rows.best[i].row >= tractate.begin && rows.best[i].row < tractate.end;
  }
  // The tractate is 5% of the rows, so a share of time above 5% is cost that does not shrink with
  // the range.
  std::printf(
      "one book of %zu x %zu, the best 3: whole book %.2f ms by the compact copy, %.2f ms by the "
      "64-bit rows; one tractate of %zu rows %.3f ms and %.3f ms (%.1f%% and %.1f%% of the whole "
      "book's time, %.1f%% of its rows); every row found in the tractate: %s\n",
      PASSAGES, width, compact_book, exact_book, TRACTATE_ROWS, compact_tractate, exact_tractate,
      100 * compact_tractate / compact_book, 100 * exact_tractate / exact_book,
      100.0 * TRACTATE_ROWS / PASSAGES, inside ? "yes" : "NO");
}

}  // namespace

// The order matters: all books are loaded before the commentary is linked, since linking needs the
// places of three of them, and the quote texts are made before any quote is timed. bench_routes
// must come before bench_links, which adds links to the library and would change what /links and
// /passages have to answer.
int main() {
  const std::vector<std::string> source = source_passages();
  Texts texts;
  BookLibrary library;
  std::size_t offset = 0;
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    const std::string book(key);
    library.all_chunks.emplace_back(book, passage_list(source, offset, texts));
    library.all_quote_texts.emplace_back(book, std::make_shared<LazyQuoteText>());
    offset += 7919;
    PassageRefs refs = refs_for(book);
    // The titles are made from refs before the next line moves it away.
    library.all_titles.emplace_back(book, book_titles(refs, book));
    library.all_refs.emplace_back(book, std::move(refs));
  }
  const auto start = Clock::now();
  // Taken after the loop, when all_refs no longer grows, so the reference stays good for both
  // calls.
  const PassageRefs& gemara = *find_book(library.all_refs, "gemara");
  library.rashi_links = link_commentary(gemara, *find_book(library.all_refs, "rashi"));
  library.tosafot_links = link_commentary(gemara, *find_book(library.all_refs, "tosafot"));
  std::printf("links of 200,000 comments to 100,000 segments made in %.0f ms\n", ms_since(start));
  const auto made = Clock::now();
  // Makes each book's quote text now. Left to the first search, that work would count in the first
  // quote's time and spoil the slowest figure.
  for (const auto& [key, lazy] : library.all_quote_texts)
    lazy->get(*find_book(library.all_chunks, key));
  std::size_t stream_bytes = 0;
  for (const auto& [key, lazy] : library.all_quote_texts)
    stream_bytes += lazy->text.stream.size() + lazy->text.starts.size() * 8;
  std::printf(
      "the books as quote searches read them: %.0f MB, made in %.0f ms (at the first quote of each "
      "book)\n",
      static_cast<double>(stream_bytes) / 1e6, ms_since(made));
  bench_quotes(library, source);
  bench_routes(library);
  bench_links(library);
  bench_within();
  return 0;
}
