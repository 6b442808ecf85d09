// The program's reading routes (/books, /passages, /links) and the asks kept within a title or
// made for a quote, on a small library with places, offline; then the links of the export
// fixture as mekorot-import writes them.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corpus/passages.hpp"
#include "support/import_run.hpp"
#include "support/links_file.hpp"
#include "support/mekorot_run.hpp"
#include "support/raw_http.hpp"

namespace {

using nlohmann::json;

// Unit n is at index n - 1, and the loop in write_library runs to 10, so the table needs all ten.
const char* const HEBREW_UNITS[] = {"א׳", "ב׳", "ג׳", "ד׳", "ה׳", "ו׳", "ז׳", "ח׳", "ט׳", "י׳"};

void write_links(const std::filesystem::path& folder, const std::string& gemara);

// Gemara: Berakhot 2a:1-10, then Shabbat 2a:1-10 (2a:9-10 joined); Rashi on three of them,
// Tosafot on one; a Shulchan Aruch with places, a Rambam without; links to the codes.
void write_library(const std::filesystem::path& folder) {
  std::string gemara, refs;
  // Berakhot fills positions 0 to 9 and Shabbat 10 to 18, nine passages because its tenth turn is
  // skipped. The totals of 19 and the last position 18 throughout these tests come from here.
  for (const std::string tractate : {"Berakhot", "Shabbat"}) {
    const std::string he = tractate == "Berakhot" ? "ברכות" : "שבת";
    for (int n = 1; n <= 10; ++n) {
      if (tractate == "Shabbat" && n == 10) break;
      // The ninth Shabbat passage stands for two segments, so its place reads "Shabbat 2a:9-10"
      // though its text says 9. Line n of a .refs file is the place of passage n, in English, a
      // tab, then Hebrew.
      const std::string units = tractate == "Shabbat" && n == 9 ? "9-10" : std::to_string(n);
      const std::string he_units = tractate == "Shabbat" && n == 9 ? "ט׳-י׳" : HEBREW_UNITS[n - 1];
      // The closing words are the same in every passage, so a question or quote made of them
      // matches all 19; only the number and the tractate tell one passage from another.
      gemara += "קטע " + std::to_string(n) + " ב" + he + " על קריאת שמע ועל הדלקת נר\n\n";
      refs += tractate + " 2a:" + units + "\t" + he + " ב׳ ע״א:" + he_units + "\n";
    }
  }
  write_file(folder / "gemara.txt", gemara);
  write_file(folder / "gemara.refs", refs);
  write_file(folder / "rashi.txt", "פירוש ראשון\n\nפירוש שני\n\nפירוש על שבת\n\nפירוש על הסוף\n");
  // Two comments share Berakhot 2a:1, for a count above one. The last is on segment 10, which has
  // no passage of its own and must be found inside the joined 9-10.
  write_file(folder / "rashi.refs",
             "Rashi on Berakhot 2a:1:1\tא\nRashi on Berakhot 2a:1:2\tב\n"
             "Rashi on Shabbat 2a:3:1\tג\nRashi on Shabbat 2a:10:1\tד\n");
  write_file(folder / "tosafot.txt", "תוספות על הראשון\n");
  write_file(folder / "tosafot.refs", "Tosafot on Berakhot 2a:1:1\tה\n");
  write_file(folder / "shulchan_aruch.txt", "סעיף א\n\nסעיף ב\n");
  write_file(folder / "shulchan_aruch.refs",
             "Shulchan Arukh, Orach Chayim 1:1\tשולחן ערוך, אורח חיים א׳:א׳\n"
             "Shulchan Arukh, Orach Chayim 1:2\tשולחן ערוך, אורח חיים א׳:ב׳\n");
  // No rambam.refs is written, so its passages can be asked for by position alone and carry no
  // "ref" in the answers.
  write_file(folder / "rambam.txt", "הלכה ראשונה\n\nהלכה שנייה\n\nהלכה שלישית\n");
  // This comes last because write_links reads two of the files above back from the folder.
  write_links(folder, gemara);
}

// The links among them, as mekorot-import writes them: Berakhot 2a:1 to both codes, the joined
// Shabbat 2a:9-10 to the Shulchan Aruch, a halacha of each code to the other, and two the places
// give already (a comment and its line), which must not come twice.
void write_links(const std::filesystem::path& folder, const std::string& gemara) {
  const std::string rashi = read_file(folder / "rashi.txt");
  const std::string shulchan_aruch = read_file(folder / "shulchan_aruch.txt");
  // This must stay the same text as the rambam.txt of write_library: when a book's text differs
  // from the one its #text line was made for, the links of that book are left out.
  const std::string rambam = "הלכה ראשונה\n\nהלכה שנייה\n\nהלכה שלישית\n";
  // Positions count from 0, so gemara 18 is the joined Shabbat 2a:9-10 and shulchan_aruch 1 its
  // second paragraph. The line to rambam 2 has an empty type, which the answers must pass on as
  // "". Tosafot has no line here; its one link comes from its place alone.
  write_file(folder / "links.tsv",
             links_file_text({{"rashi", split_passages(rashi)},
                              {"shulchan_aruch", split_passages(shulchan_aruch)},
                              {"rambam", split_passages(rambam)},
                              {"gemara", split_passages(gemara)}},
                             "rashi\t0\tgemara\t0\tcommentary\n"
                             "rashi\t3\tgemara\t18\tcommentary\n"
                             "shulchan_aruch\t0\tgemara\t18\tein mishpat / ner mitsvah\n"
                             "shulchan_aruch\t1\trambam\t2\t\n"
                             "shulchan_aruch\t1\tgemara\t0\tein mishpat / ner mitsvah\n"
                             "rambam\t0\tgemara\t0\tein mishpat / ner mitsvah\n"));
}

// One server serves the whole suite, so the tests share its state and may only ask, in whatever
// order they run. The pointer is static because the suite's set-up and tear-down are static
// functions.
struct Reading : testing::Test {
  static inline MekorotRun* run = nullptr;

  // The library and the empty key have to be in place before start(), and no test may ask before
  // wait_listening() reports that the server answers.
  static void SetUpTestSuite() {
    run = new MekorotRun;
    write_library(run->work.path);
    run->key = "";
    run->start();
    ASSERT_TRUE(run->wait_listening()) << run->err();
  }
  static void TearDownTestSuite() {
    delete run;
    run = nullptr;
  }

  // The target as written: + is a space, %2B a plus.
  static httplib::Result get(const std::string& target) {
    httplib::Client client("127.0.0.1", 5000);
    // With encoding left on, the client would rewrite the target, and the cases that tell + from
    // %2B, or send bytes that are not UTF-8, would not test what they spell out. Callers therefore
    // encode Hebrew and spaces themselves.
    client.set_url_encode(false);
    return client.Get(target);
  }
  // The checks are EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in
  // a function that returns one. No reply gives null, and a body that is not JSON gives a
  // discarded value instead of an exception, so the caller's own checks then fail.
  static json get_json(const std::string& target, int status = 200) {
    const auto res = get(target);
    EXPECT_TRUE(res) << target;
    if (!res) return {};
    EXPECT_EQ(res->status, status) << target << "\n" << res->body;
    return json::parse(res->body, nullptr, false);
  }
  // The client is new for each call and the body goes out as JSON; a missing reply or a bad body
  // is handled as in get_json.
  static json ask(const json& body, int status = 200) {
    httplib::Client client("127.0.0.1", 5000);
    const auto res = client.Post("/ask", body.dump(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, status) << body.dump() << "\n" << res->body;
    return json::parse(res->body, nullptr, false);
  }
};

std::vector<std::size_t> positions(const json& answer) {
  std::vector<std::size_t> at;
  for (const auto& p : answer["passages"]) at.push_back(p["at"]);
  return at;
}

// The end is left out: range(5, 19) gives 5 to 18, the last Gemara passage.
std::vector<std::size_t> range(std::size_t begin, std::size_t end) {
  std::vector<std::size_t> out;
  for (std::size_t i = begin; i < end; ++i) out.push_back(i);
  return out;
}

TEST_F(Reading, PassagesAroundAPlaceOrFromAPosition) {
  struct Case {
    std::string query;
    std::vector<std::size_t> at;  // empty: refused with 400
  };
  // Berakhot 2a:3 is position 2, so before=1 and after=2 give 1 to 4. What reaches past either end
  // of the book is clipped, as with after=100 at position 18, but a start past the end is refused.
  // The largest values taken are 100 for before and after and 200 for count; "from" needs a count,
  // and cannot stand beside "ref".
  const std::vector<Case> cases = {
      {"book=gemara&ref=Berakhot%202a:3&before=1&after=2", {1, 2, 3, 4}},
      {"book=gemara&ref=Berakhot%202a:3", {2}},
      {"book=gemara&ref=Berakhot%202a:1&before=100&after=0", {0}},         // the first passage
      {"book=gemara&ref=Shabbat%202a:9-10&after=100&before=1", {17, 18}},  // the last, joined
      {"book=gemara&ref=Shabbat+2a:1", {10}},
      {"book=gemara&ref=Shabbat%2B2a:1", {}},
      {"book=gemara&from=0&count=1", {0}},
      {"book=gemara&from=18&count=1", {18}},
      {"book=gemara&from=5&count=200", range(5, 19)},
      {"book=rambam&from=1&count=2", {1, 2}},  // a book without places, by position
      {"book=gemara&from=0&count=0", {}},
      {"book=gemara&from=0&count=201", {}},
      {"book=gemara&from=19&count=1", {}},  // past the last passage
      {"book=gemara&from=-1&count=1", {}},
      {"book=gemara&from=1x&count=1", {}},
      {"book=gemara&from=0", {}},
      {"book=gemara&ref=Berakhot%202a:3&before=101", {}},
      {"book=gemara&ref=Berakhot%202a:3&after=101", {}},
      {"book=gemara&ref=Berakhot%202a:3&from=0&count=1", {}},
      {"book=gemara&ref=Berakhot%202a:3&ref=Berakhot%202a:4", {}},
      {"book=gemara&ref=Berakhot%202a:11", {}},  // no such place
      {"book=gemara&ref=Berakhot%202a", {}},
      {"book=rambam&ref=Mishneh%20Torah%201:1", {}},
      {"book=zohar&from=0&count=1", {}},
      {"book=gem%9F&from=0&count=1", {}},  // not UTF-8, quoted back in the refusal
      {"book=gemara&ref=%FF%FE", {}},
      {"ref=Berakhot%202a:3", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The empty list decides the status expected, so a case that should succeed must name at least
    // one position.
    const json answer = get_json("/passages?" + c.query, c.at.empty() ? 400 : 200);
    if (c.at.empty()) {
      EXPECT_TRUE(answer.contains("error") && answer["error"].is_string());
      continue;
    }
    EXPECT_EQ(positions(answer), c.at);
    // The total is that of the whole book, not of the passages returned: 3 for the Rambam, 19 for
    // the Gemara.
    EXPECT_EQ(answer["total"], c.query.find("rambam") != std::string::npos ? 3 : 19);
  }
  // Whole passages with their places, and how many comments a segment has.
  const json around = get_json("/passages?book=gemara&ref=Berakhot%202a:1&after=1");
  EXPECT_EQ(around["book"], "gemara");
  // The whole object is compared, so a field added to the answer fails here. Rashi's link in
  // links.tsv is the same as its comment and shows under "comments" only; "links" counts the two
  // codes.
  EXPECT_EQ(around["passages"][0], (json{{"at", 0},
                                         {"text", "קטע 1 בברכות על קריאת שמע ועל הדלקת נר"},
                                         {"ref", "Berakhot 2a:1"},
                                         {"he_ref", "ברכות ב׳ ע״א:א׳"},
                                         {"comments", {{"rashi", 2}, {"tosafot", 1}}},
                                         {"links", {{"rambam", 1}, {"shulchan_aruch", 1}}}}));
  // A passage with nothing to count has no such field at all, rather than an empty object or a
  // zero.
  EXPECT_FALSE(around["passages"][1].contains("comments"));
  EXPECT_FALSE(around["passages"][1].contains("links"));
  // The counts of links.tsv's links, beside the comments, of every book.
  EXPECT_EQ(get_json("/passages?book=gemara&from=18&count=1")["passages"][0]["links"],
            (json{{"shulchan_aruch", 1}}));
  // The same links counted from their other end: rambam 0 has its one Gemara passage, and below,
  // shulchan_aruch 1 has gemara 0 and rambam 2.
  EXPECT_EQ(get_json("/passages?book=rambam&from=0&count=3")["passages"][0]["links"],
            (json{{"gemara", 1}}));
  EXPECT_EQ(get_json("/passages?book=shulchan_aruch&from=1&count=1")["passages"][0]["links"],
            (json{{"gemara", 1}, {"rambam", 1}}));
  // links.tsv does join rashi 0 to gemara 0, but that link repeats the comment's place, so no
  // count of it appears.
  EXPECT_FALSE(get_json("/passages?book=rashi&from=0&count=1")["passages"][0].contains("links"));
  EXPECT_FALSE(get_json("/passages?book=rambam&from=0&count=1")["passages"][0].contains("ref"));
}

TEST_F(Reading, LinksBetweenTheGemaraAndItsCommentaries) {
  auto refs_of = [](const json& answer) {
    std::vector<std::string> refs;
    for (const auto& l : answer["links"]) {
      if (l["type"] != "commentary") continue;  // the places' links, beside those of links.tsv
      refs.push_back(l["book"].get<std::string>() + " " + l["ref"].get<std::string>());
    }
    return refs;
  };
  using Refs = std::vector<std::string>;
  EXPECT_EQ(refs_of(get_json("/links?book=gemara&ref=Berakhot%202a:1")),
            (Refs{"rashi Rashi on Berakhot 2a:1:1", "rashi Rashi on Berakhot 2a:1:2",
                  "tosafot Tosafot on Berakhot 2a:1:1"}));
  EXPECT_EQ(refs_of(get_json("/links?book=gemara&ref=Berakhot%202a:2")), Refs{});
  // Segment 10 is found inside the joined 9-10, so the comment's place need not equal the
  // passage's.
  EXPECT_EQ(refs_of(get_json("/links?book=gemara&ref=Shabbat%202a:9-10")),
            (Refs{"rashi Rashi on Shabbat 2a:10:1"}));
  // Asked from the comment's side, the answer is the passage it explains.
  EXPECT_EQ(refs_of(get_json("/links?book=rashi&ref=Rashi%20on%20Shabbat%202a:3:1")),
            (Refs{"gemara Shabbat 2a:3"}));
  const json link =
      get_json("/links?book=tosafot&ref=Tosafot%20on%20Berakhot%202a:1:1")["links"][0];
  EXPECT_EQ(link["at"], 0);
  EXPECT_EQ(link["text"], "קטע 1 בברכות על קריאת שמע ועל הדלקת נר");
  EXPECT_EQ(link["he_ref"], "ברכות ב׳ ע״א:א׳");
  // Refused are a query with neither a place nor a position, an unknown place or book, a place in
  // a book that has none, positions 19 and -1 outside 0 to 18, both ways of asking at once, and
  // one of them given twice.
  for (const std::string refused :
       {"book=gemara", "book=gemara&ref=Berakhot%202a:99", "book=rambam&ref=x", "book=x&ref=y",
        "book=gemara&at=19", "book=gemara&at=-1", "book=gemara&at=0&ref=Berakhot%202a:1",
        "book=gemara&at=0&at=1"}) {
    EXPECT_TRUE(get_json("/links?" + refused, 400).contains("error")) << refused;
  }
}

// Both ways: a Gemara passage's comments, then the halachot of the Rambam and the Shulchan Aruch;
// a halacha's Gemara passages, then the other code's; each passage once, with its type.
TEST_F(Reading, LinksBetweenTheGemaraAndTheCodesBothWays) {
  // Each link becomes one string, such as "rambam 0 - (ein mishpat / ner mitsvah)", where "-"
  // stands for a passage without a "ref". Comparing the lists then checks the order and the
  // absence of repeats as well as the content.
  auto listed = [](const json& answer) {
    std::vector<std::string> out;
    for (const auto& l : answer["links"]) {
      out.push_back(l["book"].get<std::string>() + " " + std::to_string(l["at"].get<int>()) + " " +
                    l.value("ref", "-") + " (" + l["type"].get<std::string>() + ")");
    }
    return out;
  };
  using Listed = std::vector<std::string>;
  struct Case {
    std::string query;
    Listed links;
  };
  // rashi 0 and rashi 3 reach the Gemara by their places and again by links.tsv, yet are listed
  // once, as commentary. The Rambam comes before the Shulchan Aruch here, the reverse of the order
  // in /books.
  const std::vector<Case> cases = {
      {"book=gemara&ref=Berakhot%202a:1",
       {"rashi 0 Rashi on Berakhot 2a:1:1 (commentary)",
        "rashi 1 Rashi on Berakhot 2a:1:2 (commentary)",
        "tosafot 0 Tosafot on Berakhot 2a:1:1 (commentary)",
        "rambam 0 - (ein mishpat / ner mitsvah)",
        "shulchan_aruch 1 Shulchan Arukh, Orach Chayim 1:2 (ein mishpat / ner mitsvah)"}},
      {"book=gemara&ref=Shabbat%202a:9-10",
       {"rashi 3 Rashi on Shabbat 2a:10:1 (commentary)",
        "shulchan_aruch 0 Shulchan Arukh, Orach Chayim 1:1 (ein mishpat / ner mitsvah)"}},
      {"book=shulchan_aruch&ref=Shulchan%20Arukh,%20Orach%20Chayim%201:2",
       {"gemara 0 Berakhot 2a:1 (ein mishpat / ner mitsvah)", "rambam 2 - ()"}},
      {"book=shulchan_aruch&ref=Shulchan%20Arukh,%20Orach%20Chayim%201:1",
       {"gemara 18 Shabbat 2a:9-10 (ein mishpat / ner mitsvah)"}},
      {"book=rashi&ref=Rashi%20on%20Berakhot%202a:1:1", {"gemara 0 Berakhot 2a:1 (commentary)"}},
      {"book=gemara&ref=Berakhot%202a:2", {}},
      // By position: a Rambam without places has links too.
      {"book=rambam&at=0", {"gemara 0 Berakhot 2a:1 (ein mishpat / ner mitsvah)"}},
      {"book=rambam&at=2", {"shulchan_aruch 1 Shulchan Arukh, Orach Chayim 1:2 ()"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(listed(get_json("/links?" + c.query)), c.links);
  }
  // Each entry whole, as /passages gives it, with its book and type.
  const json halacha = get_json("/links?book=gemara&ref=Berakhot%202a:1")["links"][4];
  // Index 4 is the fifth entry, after three comments and the Rambam's halacha.
  EXPECT_EQ(halacha, (json{{"book", "shulchan_aruch"},
                           {"at", 1},
                           {"ref", "Shulchan Arukh, Orach Chayim 1:2"},
                           {"he_ref", "שולחן ערוך, אורח חיים א׳:ב׳"},
                           {"text", "סעיף ב"},
                           {"type", "ein mishpat / ner mitsvah"}}));
}

TEST_F(Reading, BooksInTableOrderWithTheirTitles) {
  const json books = get_json("/books");
  // The server was started with an empty key, and so says that it matches by words.
  EXPECT_EQ(books["matching"], "words");
  EXPECT_EQ(books["folder"], run->work.path.string());
  std::vector<std::string> keys;
  for (const auto& b : books["books"]) keys.push_back(b["book"]);
  // This is the order of the books' table, not that of the links or of the alphabet; the indexes 3
  // and 2 used below depend on it.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"rashi", "shulchan_aruch", "rambam", "gemara", "tosafot"}));
  const json& gemara = books["books"][3];
  EXPECT_EQ(gemara["name"], "גמרא");
  EXPECT_EQ(gemara["passages"], 19);
  // The titles split the 19 passages without a gap: 0 to 9, then 10 to 18. The joined passage
  // counts once, hence 9 and not 10.
  EXPECT_EQ(gemara["titles"],
            (json{{{"title", "Berakhot"}, {"he_title", "ברכות"}, {"from", 0}, {"count", 10}},
                  {{"title", "Shabbat"}, {"he_title", "שבת"}, {"from", 10}, {"count", 9}}}));
  // The field must be there as an empty array; json::array() is needed because a default json is
  // null, which is not equal to [].
  EXPECT_EQ(books["books"][2]["titles"], json::array()) << "a book without places has none";
  EXPECT_EQ(books["books"][2]["places"], false);
}

TEST_F(Reading, AsksWithinATitleOrForAQuote) {
  // Within a tractate: only its passages, best three.
  const json within = ask({{"question", "קריאת שמע"}, {"book", "gemara"}, {"within", "Shabbat"}});
  // Nine passages of Shabbat hold both words, so three is the limit on an ordinary answer and not
  // the number of matches.
  ASSERT_EQ(within["sources"].size(), 3u);
  for (const auto& s : within["sources"])
    EXPECT_EQ(s["ref"].get<std::string>().rfind("Shabbat ", 0), 0u) << s;
  EXPECT_FALSE(within.contains("total"));
  // The same without within, or with it null or empty, is the plain ask.
  const json plain = ask({{"question", "קריאת שמע"}, {"book", "gemara"}});
  // Whole answers are compared, so null and "" have to give the same passages, in the same order
  // and with the same fields, as leaving "within" out.
  EXPECT_EQ(ask({{"question", "קריאת שמע"}, {"book", "gemara"}, {"within", nullptr}}), plain);
  EXPECT_EQ(ask({{"question", "קריאת שמע"}, {"book", "gemara"}, {"within", ""}}), plain);

  // A quote: every passage that holds the words in that order, in book order, with the total.
  const json quote = ask({{"question", "הַדְלָקַת נֵר"}, {"mode", "quote"}});
  EXPECT_EQ(quote["total"], 19);
  ASSERT_EQ(quote["sources"].size(), 19u);
  EXPECT_EQ(quote["sources"][0]["ref"], "Berakhot 2a:1");
  EXPECT_EQ(quote["sources"][18]["ref"], "Shabbat 2a:9-10");
  // The number 3 stands in a passage of each tractate, but "בשבת" follows it in one only, so the
  // total is 1.
  const json one = ask(
      {{"question", "קטע 3 בשבת"}, {"mode", "quote"}, {"book", "gemara"}, {"within", "Shabbat"}});
  EXPECT_EQ(one["total"], 1);
  EXPECT_EQ(one["sources"][0]["text"], "קטע 3 בשבת על קריאת שמע ועל הדלקת נר");
  // The same two words in the other order are no quote. Finding none is still a success with a
  // total of 0, not an error.
  const json none = ask({{"question", "נר הדלקת"}, {"mode", "quote"}});
  EXPECT_EQ(none["total"], 0);
  EXPECT_EQ(none["sources"], json::array());

  // Offline, a question none of whose words is in the scope finds nothing.
  EXPECT_EQ(ask({{"question", "xyz"}})["sources"], json::array());

  // A title needs its book named, and the book must exist, have places and hold that title: the
  // Rambam has no places, and Eruvin is not among the Gemara's titles. A "within" that is a
  // number, an unknown mode and a mode that is not a string are refused too.
  for (const json& refused : {json{{"question", "שמע"}, {"within", "Shabbat"}},
                              json{{"question", "שמע"}, {"book", "zohar"}, {"within", "Shabbat"}},
                              json{{"question", "שמע"}, {"book", "gemara"}, {"within", "Eruvin"}},
                              json{{"question", "שמע"}, {"book", "rambam"}, {"within", "Shabbat"}},
                              json{{"question", "שמע"}, {"book", "gemara"}, {"within", 3}},
                              json{{"question", "שמע"}, {"mode", "meaning"}},
                              json{{"question", "שמע"}, {"mode", true}}}) {
    EXPECT_TRUE(ask(refused, 400).contains("error")) << refused.dump();
  }
}

// The code points [first, second) of text; "" when the span is not one of text.
std::string cut(const std::string& text, const json& span) {
  const std::size_t first = span.at(0), second = span.at(1);
  std::string out;
  std::size_t at = 0, i = 0;
  // i counts bytes and at counts code points, since spans are in code points while the string is
  // UTF-8. For "קטע 1" the span [0, 3) takes the first three letters, which are 6 bytes.
  for (; i < text.size(); ++at) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the length of its sequence, which holds only for valid UTF-8 with
    // i at the start of a character.
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (first <= at && at < second) out.append(text, i, n);
    i += n;
  }
  // After the loop at is the number of code points in the text, so a span that is empty, reversed
  // or reaches past the end gives "" and fails the caller's check.
  return first < second && second <= at ? out : "";
}

// The words of text the entry marks, each cut out of its text by its span.
std::vector<std::string> marked_words(const json& entry) {
  std::vector<std::string> words;
  for (const auto& span : entry.at("marks")) words.push_back(cut(entry["text"], span));
  // Related spans need only lie within the text; their words are not returned, as they need not be
  // words of the question.
  for (const auto& span : entry.at("related")) {
    EXPECT_NE(cut(entry["text"], span), "") << entry;
  }
  return words;
}

// Whatever the server returns a text for a question, it says what to mark in it: each mark a word
// of the question, where it stands in that text. Without a question, nothing is marked.
TEST_F(Reading, EachTextShownForAQuestionCarriesItsMarks) {
  using Words = std::vector<std::string>;
  const Words asked = {"קריאת", "שמע"}, quoted = {"הדלקת", "נר"};
  // get() sends its target as written, so Hebrew has to be encoded here.
  const auto encoded = [](const std::string& s) { return httplib::detail::encode_query_param(s); };
  const std::string q = "&q=" + encoded("קריאת שמע");
  struct Case {
    std::string what;
    json entries;
    Words words;
  };
  // The requests are all made while this list is built, before the loop sets its trace. The links
  // case asks from the Tosafot, whose link is to gemara 0, a passage holding both words; the case
  // with + asks for positions 9 and 10, on either side of the change of tractate.
  const std::vector<Case> cases = {
      {"ask", ask({{"question", "קריאת שמע"}, {"book", "gemara"}})["sources"], asked},
      {"quote", ask({{"question", "הדלקת נר"}, {"mode", "quote"}})["sources"], quoted},
      {"passages", get_json("/passages?book=gemara&from=0&count=3" + q)["passages"], asked},
      {"links", get_json("/links?book=tosafot&at=0" + q)["links"], asked},
      {"+ a space",
       get_json("/passages?book=gemara&from=9&count=2&q=" + encoded("קריאת") + "+" +
                encoded("שמע"))["passages"],
       asked},
      {"a quote's passage, as its results were",
       get_json("/passages?book=gemara&ref=" +
                encoded(ask({{"question", "הדלקת נר"}, {"mode", "quote"}})["sources"][0]["ref"]) +
                "&before=0&after=0&mode=quote&q=" + encoded("הדלקת נר"))["passages"],
       quoted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty answer would skip the loop below and pass without checking a single mark.
    ASSERT_FALSE(c.entries.empty());
    for (const auto& entry : c.entries) {
      const Words marked = marked_words(entry);
      EXPECT_FALSE(marked.empty()) << entry;
      for (const auto& w : marked) {
        // The mark is compared as it is spelled in the passage. It equals the question's word only
        // because the library writes these words without prefix or niqqud; a passage with another
        // spelling would need that spelling listed in the case.
        EXPECT_NE(std::find(c.words.begin(), c.words.end(), w), c.words.end()) << w << entry;
      }
    }
  }
  // No question, or an empty one: the texts alone.
  for (const std::string target :
       {"/passages?book=gemara&from=0&count=2",
        "/passages?book=gemara&from=0&count=2&q=", "/links?book=tosafot&at=0"}) {
    const json answer = get_json(target);
    // Which list the answer has depends on the route. The test for "links" comes first because
    // reading a missing key from a const json is undefined.
    for (const auto& entry : answer.contains("links") ? answer["links"] : answer["passages"]) {
      EXPECT_FALSE(entry.contains("marks") || entry.contains("related")) << target << entry;
    }
  }
  // A question as long as an ask's is read; a longer one, or one given twice, is refused.
  const std::string longest(4000, 'a');
  // A question none of whose words is in the text still gives "marks", as an empty array, unlike
  // an answer without a question, which has no such field.
  EXPECT_EQ(get_json("/links?book=tosafot&at=0&q=" + longest)["links"][0]["marks"], json::array());
  for (const std::string& refused : std::vector<std::string>{
           "/passages?book=gemara&from=0&count=1&q=a" + longest,
           "/links?book=tosafot&at=0&q=a" + longest, "/links?book=tosafot&at=0&q=%FF",
           "/passages?book=gemara&from=0&count=1&q=a&q=b",
           "/passages?book=gemara&from=0&count=1&q=a&mode=meaning"}) {
    // Only the first 60 characters are shown on a failure, as some of these targets are over 4000
    // long.
    EXPECT_TRUE(get_json(refused, 400).contains("error")) << refused.substr(0, 60);
  }
}

TEST_F(Reading, TheNewRoutesTakeGetAndHeadFromThisMachineOnly) {
  struct Case {
    std::string request;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"HEAD /books HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n", "HTTP/1.1 200"},
      {"GET /books HTTP/1.1\r\nHost: evil.example:5000\r\n\r\n", "HTTP/1.1 403"},
      {"GET /passages?book=gemara&from=0&count=1 HTTP/1.1\r\nHost: attacker:5000\r\n\r\n",
       "HTTP/1.1 403"},
      {"POST /passages HTTP/1.1\r\nHost: localhost:5000\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405"},
      {"DELETE /links HTTP/1.1\r\nHost: localhost:5000\r\n\r\n", "HTTP/1.1 405"},
      {"PUT /books HTTP/1.1\r\nHost: localhost:5000\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405"},
      {"GET /passage HTTP/1.1\r\nHost: localhost:5000\r\n\r\n", "HTTP/1.1 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Each case has its own connection, so nothing left from one reply can be read as part of the
    // next.
    RawConnection connection;
    connection.send(c.request);
    const std::string reply = connection.receive(std::chrono::seconds(2)).bytes;
    EXPECT_EQ(reply.substr(0, c.status_line.size()), c.status_line) << reply;
    if (c.status_line == "HTTP/1.1 405") {
      // HTTP requires a 405 reply to say in Allow which methods the route does take.
      EXPECT_NE(reply.find("Allow: GET, HEAD"), std::string::npos) << reply;
    }
  }
}

// The export fixture as mekorot-import writes it: every comment's line is the Gemara passage
// whose place holds its segment, joined ones included.
TEST(ReadingImport, LinksFromTheImportedPlaces) {
  // This run is separate from the one the Reading suite shares, yet is asked on the same port,
  // 5000, so the two servers cannot be up at once.
  MekorotRun run;
  ASSERT_EQ(
      run_import({"--from", MEKOROT_SOURCE_DIR "/tests/fixtures/export", run.work.path.string()})
          .status,
      0);
  const auto lines = [&](const std::string& book) {
    return places_of(run.work / (book + ".refs"));
  };
  const auto gemara = lines("gemara"), rashi = lines("rashi"), tosafot = lines("tosafot");
  bool joined = false;
  // Only the part before the tab is searched, as a hyphen in the Hebrew half or elsewhere would
  // say nothing of the English place. If the fixture lost its joined segment, the range check
  // below would go untested, so the test stops there.
  for (const auto& g : gemara) joined |= g.substr(0, g.find('\t')).find('-') != std::string::npos;
  ASSERT_TRUE(joined) << "the fixture has a joined segment";
  run.key = "";
  run.start();
  ASSERT_TRUE(run.wait_listening()) << run.err();
  httplib::Client client("127.0.0.1", 5000);
  std::size_t linked = 0;
  for (const auto& [book, comments] : {std::pair{"rashi", rashi}, std::pair{"tosafot", tosafot}}) {
    for (const auto& line : comments) {
      const std::string ref = line.substr(0, line.find('\t'));
      // "Rashi on Berakhot 2a:3:1" explains segment 3 of "Berakhot 2a".
      const std::string place = ref.substr(ref.find(" on ") + 4);
      // The place is cut from the right, since a title may hold spaces or commas: "Berakhot
      // 2a:3:1" loses the comment's number to give "Berakhot 2a:3", then splits into section
      // "Berakhot 2a" and unit 3.
      const std::string segment = place.substr(0, place.rfind(':'));
      const std::string section = segment.substr(0, segment.rfind(':'));
      const int unit = std::stoi(segment.substr(segment.rfind(':') + 1));
      std::string expected;
      for (const auto& g : gemara) {
        const std::string gref = g.substr(0, g.find('\t'));
        if (gref.substr(0, gref.rfind(':')) != section) continue;
        const std::string units = gref.substr(gref.rfind(':') + 1);
        // stoi stops at the first character that is not a digit, so "9-10" gives 9 here and 10
        // from the part after the hyphen; a single unit is a range of one.
        const int first = std::stoi(units);
        const int last = units.find('-') == std::string::npos
                             ? first
                             : std::stoi(units.substr(units.find('-') + 1));
        // If no passage holds the segment, expected stays "" and the server must return no link
        // for the comment.
        if (first <= unit && unit <= last) expected = gref;
      }
      const auto res = client.Get("/links?book=" + std::string(book) +
                                  "&ref=" + httplib::detail::encode_query_param(ref));
      ASSERT_TRUE(res && res->status == 200) << ref;
      const json links = json::parse(res->body)["links"];
      EXPECT_EQ(links.empty() ? "" : links[0]["ref"].get<std::string>(), expected) << ref;
      linked += !expected.empty();
    }
  }
  // Comments without a passage agree with an empty answer, so a server that found no links could
  // only be caught by asking for a least number of real ones.
  EXPECT_GE(linked, 10u);
}

}  // namespace
