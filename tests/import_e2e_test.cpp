// mekorot-import against a copy of the export's own layout (tests/fixtures/export: real excerpts)
// and against a local stand-in of its storage; then mekorot on what it wrote.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corpus/books.hpp"
#include "corpus/commit_journal.hpp"
#include "corpus/passages.hpp"
#include "support/child_process.hpp"
#include "support/embed_stand_in.hpp"
#include "support/export_stand_in.hpp"
#include "support/import_run.hpp"
#include "support/mekorot_run.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path FIXTURE = MEKOROT_SOURCE_DIR "/tests/fixtures/export";
const std::string BERAKHOT_TEXT = "json/Talmud/Bavli/Seder Zeraim/Berakhot/Hebrew/merged.json";

// Every file of a folder with its bytes, hidden ones included.
std::map<std::string, std::string> folder_files(const fs::path& folder) {
  // Keys are paths relative to the folder, so the maps of two different folders, or of one folder
  // before and after a run, compare equal with == exactly when the same files hold the same bytes.
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    // Anything but a regular file is passed over. Opening a named pipe to read it would wait for a
    // writer, and some tests put one in the folder before they take this snapshot. An empty folder
    // therefore leaves no trace in the map.
    if (item.is_regular_file()) files[fs::relative(item.path(), folder).string()] = read_file(item);
  }
  return files;
}

// Cuts a book with the program's own split_passages, so a position here is the passage number that
// the places file and links.tsv use. Each piece becomes a string of its own, because the text it
// is cut from ends with this call.
std::vector<std::string> passages_of(const fs::path& file) {
  const std::string text = read_file(file);
  std::vector<std::string> out;
  for (const auto p : split_passages(text)) out.emplace_back(p);
  return out;
}

// Counts overlapping matches too, since the search resumes one byte after the last hit: "aa" is
// found twice in "aaa". Tests use it where a message must appear exactly once, which a plain find
// cannot show.
std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The target should not exist yet, though its parent must: the copy makes the last folder itself
// and throws if a file it would write is already there. That is why callers pass a new name inside
// a TempDir.
void copy_fixture(const fs::path& to) { fs::copy(FIXTURE, to, fs::copy_options::recursive); }

// Packs the bytes in a single deflate call. The lengths go through zlib's 32-bit uInt, so the
// input must stay under 4 GiB; the one caller passes 300 MB.
std::string gzipped(const std::string& bytes) {
  z_stream stream{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer in place of its
  // own, which is the form an HTTP body marked as gzip needs.
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  // deflateBound gives the largest size the result can have, so one call with Z_FINISH has room to
  // end the stream and no loop is needed. It has to follow deflateInit2, whose settings it takes
  // into account.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  // The cast only satisfies zlib's older non-const field; deflate reads the input and does not
  // write to it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // Cuts the buffer from its upper bound to the bytes really produced; the zeros left over would
  // otherwise follow the gzip trailer.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The base case: all five books from the fixture, with exact texts and places at chosen positions.
// A change in how segments are joined, numbered or stripped of markup shows here first, and the
// positions must be counted again if the fixture grows.
TEST(Import, FromALocalCopyWritesEachBookWithItsPlaces) {
  TempDir out;
  const ImportRun run = run_import({"--from", FIXTURE.string(), out.path.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  // Passages and places are matched by position alone, so equal counts are the least the two files
  // of a book must keep. The check that a book is not empty stops two empty files from passing as
  // a match.
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    const auto passages = passages_of(out / std::string(file));
    const auto refs = places_of(out / (std::string(key) + ".refs"));
    EXPECT_FALSE(passages.empty()) << key;
    EXPECT_EQ(refs.size(), passages.size()) << key;
  }
  const auto gemara = passages_of(out / "gemara.txt");
  const auto gemara_refs = places_of(out / "gemara.refs");
  // Short segments joined to the next of the same amud, as a range.
  EXPECT_EQ(gemara[2], "וחכמים אומרים\nעד חצות.");
  // Segments 3 and 4 of folio 2a became one passage, so its place is the range 3-4 in both
  // languages, and the two texts stand in it with a line break between them. A tab parts the
  // English place from the Hebrew one.
  EXPECT_EQ(gemara_refs[2], "Berakhot 2a:3-4\tברכות ב׳ ע״א:ג׳-ד׳");
  // The next folio side starts its own passage at segment 1: joining stops at the end of an amud,
  // so no place made by joining runs from 2a into 2b.
  EXPECT_EQ(gemara_refs[6], "Berakhot 2b:1\tברכות ב׳ ע״ב:א׳");
  // A commentary has one level more than the Gemara: folio, segment, then comment, which gives
  // 2a:3:1.
  EXPECT_EQ(places_of(out / "rashi.refs")[1],
            "Rashi on Berakhot 2a:3:1\tרש\"י על ברכות ב׳ ע״א:ג׳:א׳");
  EXPECT_EQ(places_of(out / "shulchan_aruch.refs")[4],
            "Shulchan Arukh, Orach Chayim 2:2\tשולחן ערוך, אורח חיים ב׳:ב׳");
  EXPECT_EQ(places_of(out / "rambam.refs")[2],
            "Mishneh Torah, Prayer and the Priestly Blessing 2:1\t"
            "משנה תורה, הלכות תפילה וברכת כהנים ב׳:א׳");
  // Markup gone, its line breaks kept.
  EXPECT_EQ(passages_of(out / "shulchan_aruch.txt")[0],
            "דין השכמת הבוקר ובו ט סעיפים:\nיתגבר כארי לעמוד בבוקר לעבודת בוראו שיהא הוא מעורר "
            "השחר:");
  // The bracketed note at the end of this passage stays in the text; only the markup around such
  // pieces is dropped.
  EXPECT_TRUE(passages_of(out / "tosafot.txt")[2].ends_with(
      "הערב שמש:\n*[גי' מהרש\"ל. ורש\"א גריס אי נמי]"));
  // Titles the index lists and the copy lacks: one line each.
  EXPECT_EQ(count(run.err, "skipping Shabbat:"), 1u) << run.err;
  EXPECT_EQ(count(run.err, "skipping Rashi on Shabbat:"), 1u) << run.err;
  const std::string sources = read_file(out / "SOURCES.md");
  // The number in the row is the count of passages taken from that title, here the 11 that
  // gemara.txt holds, since Berakhot is the only tractate with a text in the fixture.
  EXPECT_NE(sources.find("| Berakhot | ברכות | 11 | William Davidson Edition - Aramaic |"),
            std::string::npos)
      << sources;
  EXPECT_NE(sources.find("CC-BY-NC"), std::string::npos);
  EXPECT_NE(sources.find("Public Domain"), std::string::npos);
  // New texts are written under a .tmp name before they take the place of the old ones, so a
  // finished import must leave none of those names behind.
  for (const auto& [name, bytes] : folder_files(out.path)) {
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }
}

// Covers both filters together, then the refusals they can cause. Each refused run gets a new
// folder, so an empty folder at the end proves that nothing was written before the refusal.
TEST(Import, OnlyAndTractatesLimitWhatIsWritten) {
  TempDir out;
  const auto run = run_import({"--from", FIXTURE.string(), "--only", "rashi,gemara", "--tractates",
                               "Berakhot", out.path.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::exists(out / "rashi.txt") && fs::exists(out / "gemara.refs"));
  EXPECT_FALSE(fs::exists(out / "tosafot.txt") || fs::exists(out / "rambam.txt"));
  EXPECT_EQ(run.err.find("Shabbat"), std::string::npos) << run.err;  // not asked for
  // A tractate is matched without regard to case.
  TempDir lower;
  ASSERT_EQ(run_import({"--from", FIXTURE.string(), "--only", "rashi,gemara", "--tractates",
                        "berakhot", lower.path.string()})
                .status,
            0);
  EXPECT_EQ(read_file(lower / "gemara.refs"), read_file(out / "gemara.refs"));

  // Four ways to ask for what cannot be given. Shabbat is a tractate the index knows but the copy
  // has no text for, so the book ends up empty. Berakot is unknown but close to a real name, so
  // one is suggested. For Zohar the expected message ends in a line break, which proves that no
  // suggestion follows it. The last case names a book that does not exist.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"--only", "gemara", "--tractates", "Shabbat"}, "no text of gemara"},
      {{"--only", "gemara", "--tractates", "Berakot"},
       "the export has no tractate Berakot; did you mean Berakhot?"},
      {{"--tractates", "Zohar"}, "the export has no tractate Zohar\n"},
      {{"--only", "mishnah"}, "unknown book mishnah"},
  };
  for (const auto& c : refused) {
    TempDir empty;
    std::vector<std::string> args{"--from", FIXTURE.string()};
    // The case's own options go between the source and the output folder, which stays the last
    // argument as in the other runs.
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(empty.path.string());
    const auto r = run_import(args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(empty.path)) << c.message;
  }
}

// Builds a second tractate inside a copy of the fixture, because only with two tractates can the
// order of titles within a book be seen.
TEST(Import, TitlesFollowTheLibrarysOrderAndTitlesOfPartsAreSkipped) {
  // Shabbat, listed after Berakhot, is put first by its schema; Rashi follows his tractates.
  TempDir copy, out;
  copy_fixture(copy / "export");
  const fs::path root = copy / "export";
  // The list of address types is left open on purpose. The Gemara schema closes it after two types
  // and the Rashi schema adds a third, because the number of types must equal the depth or the
  // schema is refused.
  const std::string talmud = "\"addressTypes\": [\"Talmud\", \"Integer\"";
  // The order [1, 0] is what moves Shabbat ahead of Berakhot. The Rashi schema below has no order
  // of its own, so his titles can only get theirs from the tractates they comment on.
  write_file(root / "schemas/Shabbat.json", "{\"schema\": {\"depth\": 2, " + talmud +
                                                "], \"heTitle\": \"שבת\"}, \"order\": [1, 0]}");
  write_file(root / "schemas/Rashi_on_Shabbat.json",
             "{\"schema\": {\"depth\": 3, " + talmud +
                 ", \"Integer\"], \"heTitle\": \"רש\\\"י על שבת\"}}");
  const fs::path shabbat = root / "json/Talmud/Bavli/Seder Moed/Shabbat/Hebrew/merged.json";
  const fs::path rashi =
      root /
      "json/Talmud/Bavli/Rishonim on Talmud/Rashi/Seder Moed/Rashi on Shabbat/Hebrew/merged.json";
  fs::create_directories(shabbat.parent_path());
  fs::create_directories(rashi.parent_path());
  // Talmud folios are numbered from 1a, so the outer list starts with 1a and 1b, which are empty
  // here. The third entry, index 2, is 2a, and its first segment becomes "Shabbat 2a:1".
  write_file(shabbat, "{\"text\": [[], [], [\"יציאות השבת שתים שהן ארבע בפנים\"]]}");
  // A title made of named parts is skipped, not taken for bad input.
  write_file(root / "schemas/Tosafot_on_Berakhot.json",
             "{\"schema\": {\"nodeType\": \"SchemaNode\", \"nodes\": []}}");
  write_file(rashi, "{\"text\": [[], [], [[\"יציאות השבת – הוצאות מרשות לרשות\"]]]}");
  // Gemara alone would succeed, yet the whole run fails: a book that was asked for and ends up
  // with no text is an error, even when every title of it was skipped for a stated reason.
  const auto parts =
      run_import({"--from", root.string(), "--only", "tosafot,gemara", out.path.string()});
  EXPECT_EQ(parts.status, 1);  // Tosafot has nothing else
  EXPECT_NE(parts.err.find("skipping Tosafot on Berakhot: it is made of parts"), std::string::npos)
      << parts.err;
  const auto run =
      run_import({"--from", root.string(), "--only", "rashi,gemara", out.path.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(places_of(out / "gemara.refs")[0], "Shabbat 2a:1\tשבת ב׳ ע״א:א׳");
  EXPECT_EQ(places_of(out / "gemara.refs")[1], "Berakhot 2a:1\tברכות ב׳ ע״א:א׳");
  // Rashi on Shabbat comes first although the index lists Shabbat after Berakhot, so his book runs
  // in the same order as gemara.txt.
  EXPECT_EQ(places_of(out / "rashi.refs")[0], "Rashi on Shabbat 2a:1:1\tרש\"י על שבת ב׳ ע״א:א׳:א׳");
}

// Removing books.json forces the import to find the texts by walking the folders. Removing Tosafot
// as well leaves one book with nothing, which does no harm while it is not asked for and stops the
// import when all five are.
TEST(Import, ACopyWithoutAnIndexIsWalkedAndABookWithNothingIsAnError) {
  TempDir copy, out;
  copy_fixture(copy / "export");
  fs::remove(copy / "export/books.json");
  fs::remove_all(copy / "export/json/Talmud/Bavli/Rishonim on Talmud/Tosafot");
  const auto partial = run_import(
      {"--from", (copy / "export").string(), "--only", "rashi,gemara", out.path.string()});
  ASSERT_EQ(partial.status, 0) << partial.err;
  // The same 11 passages as with an index, so the walk finds what the index would have named.
  EXPECT_EQ(passages_of(out / "gemara.txt").size(), 11u);

  TempDir untouched;
  const auto all = run_import({"--from", (copy / "export").string(), untouched.path.string()});
  EXPECT_EQ(all.status, 1);
  EXPECT_NE(all.err.find("no text of tosafot"), std::string::npos) << all.err;
  EXPECT_TRUE(fs::is_empty(untouched.path));  // the other four were not written either
}

// An index whose addresses are percent-encoded, as addresses should be, finds the same files.
TEST(Import, AnIndexWithEncodedAddressesFindsTheSameFiles) {
  // Three folders: the copy to be changed, the result with the index as it stands, and the result
  // with the encoded index. The last two are compared byte for byte.
  TempDir copy, plain, encoded;
  copy_fixture(copy / "export");
  ASSERT_EQ(run_import({"--from", (copy / "export").string(), plain.path.string()}).status, 0);
  std::string index = read_file(copy / "export/books.json");
  // Only the part of an address from /json/ up to its closing quote is rewritten, so titles
  // elsewhere in the index keep their spaces. When no space is left, find gives npos, the largest
  // value, which also ends the inner loop.
  for (auto at = index.find("/json/"); at != std::string::npos; at = index.find("/json/", at + 1)) {
    const auto end = index.find('"', at);
    for (auto space = index.find(' ', at); space < end; space = index.find(' ', space)) {
      index.replace(space, 1, "%20");
    }
  }
  // Proves that the rewriting took effect. Without this check an index left unchanged would pass
  // the comparison below and test nothing.
  ASSERT_NE(index.find("Seder%20Zeraim"), std::string::npos);
  write_file(copy / "export/books.json", index);
  const auto run = run_import({"--from", (copy / "export").string(), encoded.path.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const std::string file : {"gemara.txt", "gemara.refs", "rashi.refs", "tosafot.txt"}) {
    EXPECT_EQ(read_file(encoded / file), read_file(plain / file)) << file;
  }
}

// A title listed three times is taken once; one whose name would break a places line is skipped
// with a line.
TEST(Import, ATitleIsTakenOnceAndANameThatBreaksAPlaceIsSkipped) {
  // The plain import has to run before the index and schema are changed, since its gemara files
  // are the measure for the run that meets the repeated title.
  TempDir copy, plain, out;
  copy_fixture(copy / "export");
  ASSERT_EQ(run_import({"--from", (copy / "export").string(), plain.path.string()}).status, 0);
  auto index = nlohmann::json::parse(read_file(copy / "export/books.json"));
  nlohmann::json books = nlohmann::json::array();
  for (const auto& b : index["books"]) {
    // Berakhot goes in three times and every other title once. If repeats were not dropped,
    // gemara.txt would hold its 11 passages three times and differ from the plain import.
    for (int times = b["title"] == "Berakhot" ? 3 : 1; times > 0; --times) books.push_back(b);
  }
  index["books"] = books;
  write_file(copy / "export/books.json", index.dump());
  std::string schema = read_file(copy / "export/schemas/Tosafot_on_Berakhot.json");
  const std::string he = "\"heTitle\": \"";
  // Inserts a backslash and a t, the JSON escape, so the file stays valid JSON and the tab appears
  // only once the name is parsed. A real tab in the name would split a places line at the wrong
  // point, since a tab is what parts the English place from the Hebrew.
  schema.insert(schema.find(he) + he.size(), "\\t");
  write_file(copy / "export/schemas/Tosafot_on_Berakhot.json", schema);
  // Asks for gemara alone, so the spoiled Tosafot schema has no part in this run and the result
  // shows the repeated title by itself.
  const auto run =
      run_import({"--from", (copy / "export").string(), "--only", "gemara", out.path.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(out / "gemara.txt"), read_file(plain / "gemara.txt"));
  EXPECT_EQ(read_file(out / "gemara.refs"), read_file(plain / "gemara.refs"));
  // Tosafot has no other title here, so nothing of it is left.
  TempDir none;
  const auto tab =
      run_import({"--from", (copy / "export").string(), "--only", "tosafot", none.path.string()});
  EXPECT_EQ(tab.status, 1);
  // The message names the book and not the title, because the title is the very text that cannot
  // be put on one line.
  EXPECT_NE(tab.err.find("skipping a title of tosafot: its name holds a tab or a line break"),
            std::string::npos)
      << tab.err;
  EXPECT_TRUE(fs::is_empty(none.path));
}

// Version titles and sources are the export's data: never a path to read, never markup that
// could forge a section of SOURCES.md.
TEST(Import, NamesFromTheExportAreNeitherPathsNorMarkup) {
  // Two files with telling licences lie beside the export, and the version titles are written so
  // that joining them to a folder would reach those files. The third title and its source carry
  // the characters that shape a Markdown table.
  TempDir copy, out;
  copy_fixture(copy / "export");
  write_file(copy / "secret.json", R"({"license": "READ FROM ELSEWHERE"})");
  write_file(copy / "absolute.json", R"({"license": "READ FROM AN ABSOLUTE PATH"})");
  const fs::path text = copy / "export" / BERAKHOT_TEXT;
  auto berakhot = nlohmann::json::parse(read_file(text));
  using nlohmann::json;
  // A version's own file lies beside merged.json. From that folder seven steps up lead through
  // Hebrew, Berakhot, Seder Zeraim, Bavli, Talmud, json and export to the folder that holds
  // secret.json. The second title is an absolute path, and joining one to a folder with the path
  // operator drops the folder altogether.
  berakhot["versions"] = json::array({
      json::array({"../../../../../../../secret", "a"}),
      json::array({(copy / "absolute").string(), "b"}),
      json::array({"Edition\n## rashi\n| forged | row |", "https://example.org/a|b"}),
  });
  write_file(text, berakhot.dump());
  const auto run =
      run_import({"--from", (copy / "export").string(), "--only", "gemara", out.path.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string sources = read_file(out / "SOURCES.md");
  // Both planted licences begin with these words, so one search covers the relative and the
  // absolute path.
  EXPECT_EQ(sources.find("READ FROM"), std::string::npos) << sources;
  std::vector<std::string> sections;
  // Looks at the file as a Markdown reader would: a line starting with # opens a section and a
  // line starting with | is a row. A title that kept its line break would add a section or leave a
  // row without its closing bar.
  for (const auto& line : lines_of(sources)) {
    if (line.starts_with("#")) sections.push_back(line);
    if (line.starts_with("|")) {
      EXPECT_TRUE(line.ends_with(" |")) << line;
    }
  }
  EXPECT_EQ(sections,
            (std::vector<std::string>{"# Sources of the texts in this folder", "## gemara"}));
  // Line breaks in the title have become spaces, and each bar has a backslash before it, so the
  // whole title stays inside one cell. The source in the next cell is treated in the same way.
  EXPECT_NE(sources.find("| Edition ## rashi \\| forged \\| row \\| | https://example.org/a\\|b |"),
            std::string::npos)
      << sources;
}

// Berakhot's schema with its depth written as depth.
std::string schema_of_depth(const std::string& depth) {
  // The depth is pasted in as raw JSON, so the caller decides its type: 1.5 gives a fraction, and
  // 2 with its own quotes gives a string.
  return "{\"schema\": {\"depth\": " + depth +
         ", \"addressTypes\": [\"Talmud\", \"Integer\"], \"heTitle\": \"ברכות\"}}";
}

// Every case swaps one file of a fresh copy and imports over the same good folder. The folder must
// come through all of them with its bytes unchanged, so one snapshot taken before the loop serves
// every case.
TEST(Import, BadInputFailsNamingTheFileAndChangesNothing) {
  const std::string schema = "schemas/Berakhot.json";
  const std::string unreadable = "Berakhot.json is not a schema we can read: ";
  // A schema and a text nested 40,000 deep, which a walk of its levels would follow off the stack.
  std::string deep_schema = "{\"schema\": {\"depth\": 40000, \"addressTypes\": [";
  // As many address types as the depth states, so the two agree and only the upper bound of 32 can
  // refuse this schema. With a shorter list the complaint might be about the mismatch instead.
  for (int i = 0; i < 40000; ++i) deep_schema += std::string(i ? "," : "") + "\"Integer\"";
  deep_schema += "]}}";
  // Each message is matched in part, down to the value or position at fault. Positions are
  // zero-based steps into the text: in [["a", 7]] the number is at text[0][1]. In the UTF-8 case
  // the bytes D7 A9 make a whole letter, and the second D7 starts one that never ends.
  const struct {
    std::string file, content, message;
  } cases[] = {
      {schema, deep_schema, unreadable + "depth 40000 is not a whole number from 1 to 32"},
      // Each a number that no conversion may take in (2^64 is read as a double).
      {schema, schema_of_depth("18446744073709551616"),
       unreadable + "depth 1.8446744073709552e+19 is not a whole number from 1 to 32"},
      {schema, schema_of_depth("-1"), unreadable + "depth -1 is not a whole number from 1 to 32"},
      {schema, schema_of_depth("1.5"), unreadable + "depth 1.5 is not a whole number from 1 to 32"},
      {schema, schema_of_depth("1e30"),
       unreadable + "depth 1e+30 is not a whole number from 1 to 32"},
      {schema, schema_of_depth("\"2\""),
       unreadable + "depth \"2\" is not a whole number from 1 to 32"},
      {schema, schema_of_depth("0"), unreadable + "depth 0 is not a whole number from 1 to 32"},
      {schema,
       "{\"schema\": {\"depth\": 2, \"addressTypes\": [\"Talmud\", \"Integer\"]}, "
       "\"order\": [1, 1e30]}",
       unreadable + "order[1] 1e+30 is not a whole number of 64 bits"},
      {BERAKHOT_TEXT, "{\"text\": [[], [\"a\"", "merged.json is not valid JSON"},
      {BERAKHOT_TEXT, "{\"text\": [[[\"a\"]]]}", "deeper than its schema (depth 2) at text[0][0]"},
      {BERAKHOT_TEXT, "{\"text\": [[], \"a\"]}", "shallower than its schema (depth 2) at text[1]"},
      {BERAKHOT_TEXT, "{\"text\": [[\"a\", 7]]}", "a unit that is not a string at text[0][1]"},
      {BERAKHOT_TEXT, "{\"versionTitle\": \"merged\"}", "merged.json has no text"},
      {BERAKHOT_TEXT, "{\"text\": [[\"\xD7\xA9\xD7\"]]}", "merged.json is not valid UTF-8"},
      {schema,
       "{\"schema\": {\"depth\": 2, \"addressTypes\": [\"Folio\", \"Integer\"], \"heTitle\": "
       "\"ברכות\"}}",
       "Berakhot.json is not a schema we can read: unknown address type \"Folio\""},
      {schema, "{\"schema\": {\"depth\": 3, \"addressTypes\": [\"Talmud\", \"Integer\"]}}",
       "Berakhot.json is not a schema we can read: depth 3 with 2 address types"},
  };
  TempDir out;
  ASSERT_EQ(run_import({"--from", FIXTURE.string(), out.path.string()}).status, 0);
  const auto before = folder_files(out.path);
  for (const auto& c : cases) {
    TempDir copy;
    copy_fixture(copy / "export");
    write_file(copy / "export" / c.file, c.content);
    const auto run = run_import({"--from", (copy / "export").string(), out.path.string()});
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // One line, and what it left.
    EXPECT_EQ(count(run.err, "\n"), 2 + count(run.err, ": skipping ")) << run.err;
    EXPECT_NE(run.err.find("no text in " + out.path.string() + " was replaced"), std::string::npos);
    EXPECT_EQ(folder_files(out.path), before) << c.message;
  }
}

// A refusal comes at once. A run that waits on a named pipe is killed after this bound, so that a
// regression fails its case instead of hanging the suite.
ImportRun run_import_bounded(const std::vector<std::string>& args, const EnvChanges& env = {}) {
  // The logs get a folder of their own. In the folder being imported they would show up as new
  // files when its contents are compared.
  TempDir logs;
  std::vector<std::string> argv{MEKOROT_IMPORT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(argv, logs.path.string(), env, (logs / "out").string(),
                     (logs / "err").string());
  const auto status = child.wait_exit(20s);
  // A run that did not end within the bound is reported as -1, which equals neither status the
  // callers expect, so the case fails on its status check.
  return {status.value_or(-1), read_file(logs / "out"), read_file(logs / "err")};
}

// The two kinds fail differently if opened without a look first: reading a pipe can wait for ever,
// while a folder opens but gives no bytes.
enum class NotAFile { named_pipe, folder };

// A named pipe (which no one writes) or an empty folder where a file was, or would be.
void put_in_place(const fs::path& path, NotAFile kind) {
  // Clears the path first, because mkfifo and the new folder both need the name to be free. The
  // parents are then created, since in a folder that has seen no download yet they do not exist.
  fs::remove_all(path);
  fs::create_directories(path.parent_path());
  if (kind == NotAFile::folder) {
    fs::create_directory(path);
  } else if (::mkfifo(path.c_str(), 0644) != 0) {
    throw std::runtime_error("cannot make a named pipe at " + path.string());
  }
}

// How mekorot-import refuses it.
std::string refusal(const std::string& what, const fs::path& path, NotAFile kind) {
  // Builds the whole rest of the line, its line break included, so a match also proves that
  // nothing was added after the reason.
  return what + " " + path.string() + ": it is " +
         (kind == NotAFile::named_pipe ? "a named pipe" : "a folder") + ", not a regular file\n";
}

constexpr NotAFile BOTH_KINDS[] = {NotAFile::named_pipe, NotAFile::folder};

// Each file an import reads from the copy, or from the folder as an earlier import left it, and
// each it replaces there.
TEST(Import, AnythingButARegularFileIsRefusedAtOnceNamingIt) {
  TempDir earlier;
  ASSERT_EQ(
      run_import({"--from", FIXTURE.string(), "--only", "gemara", earlier.path.string()}).status,
      0);
  const std::string berakhot_folder = fs::path(BERAKHOT_TEXT).parent_path().string();
  // The first two cases differ only in how the text is found, by the index or by walking the
  // folders, since both ways must notice that it is not a regular file. The last two are files to
  // be replaced and not read, hence the other verb in the message.
  const struct {
    bool in_folder;  // else in the copy of the export
    std::string path;
    bool without_index = false;  // the copy's tree is walked
    std::string what = "cannot read";
  } cases[] = {
      {false, BERAKHOT_TEXT},
      {false, BERAKHOT_TEXT, true},
      {false, "schemas/Berakhot.json"},
      {false, "books.json"},
      {false, berakhot_folder + "/William Davidson Edition - Aramaic.json"},
      {true, "SOURCES.md"},
      {true, COMMIT_JOURNAL},
      {true, "gemara.txt", false, "cannot replace"},
      {true, "gemara.refs", false, "cannot replace"},
  };
  for (const auto& c : cases) {
    for (const NotAFile kind : BOTH_KINDS) {
      SCOPED_TRACE(c.path + (kind == NotAFile::folder ? " (folder)" : " (named pipe)"));
      TempDir copy, out;
      copy_fixture(copy / "export");
      // Without books.json the import walks the tree, where a pipe called merged.json is met as a
      // folder entry and not as a listed address.
      if (c.without_index) fs::remove(copy / "export/books.json");
      fs::copy(earlier.path, out.path, fs::copy_options::recursive);
      const fs::path at = (c.in_folder ? out.path : copy / "export") / c.path;
      put_in_place(at, kind);
      // Taken after the pipe or folder is in place, so the missing file counts as the starting
      // state and is not held against the run.
      const auto before = folder_files(out.path);
      const auto run = run_import_bounded(
          {"--from", (copy / "export").string(), "--only", "gemara", out.path.string()});
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_NE(run.err.find("mekorot-import: " + refusal(c.what, at, kind)), std::string::npos)
          << run.err;
      EXPECT_NE(run.err.find("no text in " + out.path.string() + " was replaced"),
                std::string::npos)
          << run.err;
      EXPECT_EQ(folder_files(out.path), before);
    }
  }
}

// The downloads an earlier run kept: one that is not a regular file is refused, naming it; a
// half-written one is written anew, whatever is in its place.
TEST(Import, AKeptDownloadThatIsNotARegularFileIsRefusedAtOnce) {
  // What a good import of the same tractate writes, made from the local copy. The cases with a
  // half-written download must reach the same gemara.txt.
  TempDir reference;
  ASSERT_EQ(run_import({"--from", FIXTURE.string(), "--only", "gemara", "--tractates", "Berakhot",
                        reference.path.string()})
                .status,
            0);
  ExportStandIn storage(FIXTURE);
  const EnvChanges env{{"MEKOROT_TEXTS_INDEX", storage.base_url() + "/books.json"},
                       {"MEKOROT_TEXTS_URL", storage.base_url()},
                       {"NO_PROXY", "127.0.0.1"}};
  // The first three are finished downloads, which a later run would read instead of fetching them.
  // The name ending in .part is one that a download writes to itself, so whatever is there is
  // cleared away and the run succeeds.
  const struct {
    std::string path;  // in the folder of downloads
    bool refused;
  } cases[] = {
      {"books.json", true},
      {BERAKHOT_TEXT, true},
      {"schemas/Berakhot.json", true},
      {BERAKHOT_TEXT + ".part", false},
  };
  for (const auto& c : cases) {
    for (const NotAFile kind : BOTH_KINDS) {
      SCOPED_TRACE(c.path + (kind == NotAFile::folder ? " (folder)" : " (named pipe)"));
      TempDir out;
      const fs::path at = out / ".mekorot-export" / c.path;
      put_in_place(at, kind);
      const auto run = run_import_bounded(
          {"--only", "gemara", "--tractates", "Berakhot", out.path.string()}, env);
      if (c.refused) {
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("mekorot-import: " + refusal("cannot read", at, kind)),
                  std::string::npos)
            << run.err;
        EXPECT_FALSE(fs::exists(out / "gemara.txt"));
      } else {
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_file(out / "gemara.txt"), read_file(reference / "gemara.txt"));
        // The .part name must be gone at the end, whether a pipe or a folder stood there, because
        // the finished download no longer goes by it.
        EXPECT_FALSE(fs::exists(at));
      }
    }
  }
}

// The files of one import: each book's text and places, and SOURCES.md.
std::map<std::string, std::string> import_files(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& [name, bytes] : folder_files(folder)) {
    // Leaves out names that begin with .mekorot, such as the kept downloads, and the vector and
    // index caches. These may come and go between runs, and would make two equal imports look
    // different. A links.tsv is kept in the comparison.
    if (!name.starts_with(".mekorot") && name.find(".npy") == std::string::npos &&
        !name.ends_with(".index"))
      files[name] = bytes;
  }
  return files;
}

// Two imports of the same books that differ in every file: the fixture, and the fixture with a
// word changed in each text.
struct TwoImports {
  TempDir edited;
  std::map<std::string, std::string> before, after;
  // Shared by every import made through this struct, so the file sets always match. Its
  // initializer runs before the constructor body, which already needs it for the two imports
  // there.
  const std::vector<std::string> args{"--only", "gemara,rashi,tosafot", "--tractates", "Berakhot"};

  TwoImports() {
    copy_fixture(edited / "export");
    for (const auto& item : fs::recursive_directory_iterator(edited / "export/json")) {
      if (!item.is_regular_file() || item.path().filename() != "merged.json") continue;
      std::string text = read_file(item.path());
      const auto at = text.find("\u05d0");  // the first aleph, written as JSON writes it
      const auto plain = text.find("א");
      if (plain != std::string::npos) text.replace(plain, 2, "ב");
      if (at != std::string::npos) text.replace(at, 6, "\u05d1");
      write_file(item.path(), text);
    }
    TempDir a, b;
    // EXPECT and not ASSERT, because a failed ASSERT returns from the function, which GoogleTest
    // does not support in a constructor. The tests check the two maps themselves before relying on
    // them.
    EXPECT_EQ(import_into(a.path, (edited / "export").string()).status, 0);
    EXPECT_EQ(import_into(b.path, FIXTURE.string()).status, 0);
    before = import_files(a.path);
    after = import_files(b.path);
  }
  // The edited and the plain import differ only in the source passed here; the choice of books and
  // the tractate are the same for both.
  ImportRun import_into(const fs::path& folder, const std::string& from) const {
    std::vector<std::string> all{"--from", from};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(folder.string());
    return run_import(all);
  }
};

// Killed before each fsync, rename and unlink of an import in turn (strace stops it there), the
// folder then holds the earlier import whole or the new one whole, once the next start of
// mekorot-import or of mekorot has finished what the journal names.
TEST(Import, AKillAtAnyStepOfTheCommitLeavesOneWholeImport) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs strace";
  TwoImports imports;
  ASSERT_NE(imports.before, imports.after);
  // Seven files: a text and a places file for each of three books, and SOURCES.md. There is no
  // links.tsv, as neither halachic book is among them.
  ASSERT_EQ(imports.before.size(), 7u);
  bool mekorot_finished_one = false;
  // Each group names the variants of one operation, since which of them is really called depends
  // on the C library. Every group is walked through separately, with its own count from 1.
  for (const std::string calls :
       {"fsync,fdatasync", "rename,renameat,renameat2", "unlink,unlinkat"}) {
    for (int k = 1; k < 100; ++k) {
      SCOPED_TRACE(calls + " " + std::to_string(k));
      TempDir folder;
      // Each step starts from a new folder holding the edited import, so the effects of one kill
      // cannot carry over into the next.
      ASSERT_EQ(imports.import_into(folder.path, (imports.edited / "export").string()).status, 0);
      // With when=k strace sends the signal at the k-th matching call, so raising k by one moves
      // the kill one step further through the import. The -f option follows child processes and
      // threads as well.
      std::vector<std::string> argv{"/usr/bin/strace",
                                    "-f",
                                    "-qq",
                                    "-o",
                                    "/dev/null",
                                    "-e",
                                    "trace=" + calls,
                                    "-e",
                                    "inject=" + calls + ":signal=KILL:when=" + std::to_string(k),
                                    MEKOROT_IMPORT_BIN,
                                    "--from",
                                    FIXTURE.string()};
      argv.insert(argv.end(), imports.args.begin(), imports.args.end());
      argv.push_back(folder.path.string());
      // LeakSanitizer cannot run under a tracer, and says so with its error status.
      const EnvChanges untraced_leaks{{"ASAN_OPTIONS", "exitcode=86:detect_leaks=0"}};
      ChildProcess killed(argv, folder.path.string(), untraced_leaks, "/dev/null", "/dev/null");
      const auto status = killed.wait_exit(60s);
      // An import that ends normally made fewer than k such calls, so this group is exhausted. A
      // run that timed out has no status; it equals neither 0 here nor the kill status below, and
      // so fails the test.
      if (status == 0) break;  // it never reached a k-th call
      // A process ended by a signal is reported as 128 plus the signal number, 137 for SIGKILL.
      // Any other status means the import failed for a reason of its own.
      ASSERT_EQ(status, 128 + SIGKILL);
      // The server is slow to start, so it finishes only the first interrupted import that left a
      // journal; the importer handles the others. Both roads end in the same checks below.
      if (!mekorot_finished_one && fs::exists(folder / COMMIT_JOURNAL)) {
        MekorotRun run;
        run.key = "";
        run.folder = folder.path;
        run.start();
        ASSERT_TRUE(run.wait_listening()) << run.err();
        EXPECT_NE(run.err().find("finished the import of texts that was interrupted here"),
                  std::string::npos)
            << run.err();
        mekorot_finished_one = true;
      } else {
        // Any start finishes it, even one that fails at once.
        run_import({"--from", (folder / "nothing").string(), folder.path.string()});
      }
      const auto files = import_files(folder.path);
      // Compared as whole maps, so a new text beside old places, or a missing file, matches
      // neither side.
      EXPECT_TRUE(files == imports.before || files == imports.after);
      EXPECT_FALSE(fs::exists(folder / COMMIT_JOURNAL));
    }
  }
  // Guards against an empty success: if no kill had ever left a journal behind, the part played by
  // mekorot would never have been tried.
  EXPECT_TRUE(mekorot_finished_one);
}

// On a disk that fills while the new texts are written, nothing is replaced and the message says
// so; with room again, the same import goes through.
TEST(Import, AFullDiskReplacesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a small disk of its own";
  TwoImports imports;
  TempDir mount_point;
  // A mount namespace of its own keeps the small disk out of sight of the rest of the machine. It
  // stays in force after the test, and the importer started below inherits it and so sees the
  // mount.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  // Makes every mount private to the new namespace. Where the root is shared, as on many systems,
  // the mount below would otherwise spread to the host in spite of the unshare.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount("tmpfs", mount_point.path.c_str(), "tmpfs", 0, "size=1m"), 0);
  const fs::path folder = mount_point / "library";
  ASSERT_EQ(imports.import_into(folder, (imports.edited / "export").string()).status, 0);
  // Leave a few pages free: less than the new texts need.
  struct statvfs disk {};
  ASSERT_EQ(::statvfs(folder.c_str(), &disk), 0);
  // Blocks available times the fragment size gives bytes. f_bavail counts the blocks open to
  // ordinary users.
  const std::size_t free_bytes = disk.f_bavail * disk.f_frsize;
  // Fills all but three pages, 12,288 bytes. With 900 KiB free, for example, the filler takes
  // 921,600 - 12,288 = 909,312 bytes. The disk must have more than three pages free here, or the
  // unsigned subtraction would wrap round.
  write_file(mount_point / "filler", std::string(free_bytes - 3 * 4096, 'x'));
  const auto full = imports.import_into(folder, FIXTURE.string());
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("(the disk is full: free some space and try again)"), std::string::npos)
      << full.err;
  EXPECT_NE(full.err.find("no text in " + folder.string() + " was replaced"), std::string::npos)
      << full.err;
  // The folder must still hold the edited import in full, and the loop after this checks that the
  // half-written new files were cleared away, which also gives their space back.
  EXPECT_EQ(import_files(folder), imports.before);
  for (const auto& [name, bytes] : folder_files(folder))
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
  fs::remove(mount_point / "filler");
  EXPECT_EQ(imports.import_into(folder, FIXTURE.string()).status, 0);
  EXPECT_EQ(import_files(folder), imports.after);
  ::umount(mount_point.path.c_str());
}

// The vectors are placeholder text, since the import decides by names and by which book changed.
// Only the Gemara is edited, so rashi.npy stays although it has no digests beside it either.
TEST(Import, AgainOverAnEarlierImportRemovesOnlyCachesThatCannotBeBroughtUpToDate) {
  TempDir copy, out;
  copy_fixture(copy / "export");
  ASSERT_EQ(run_import({"--from", (copy / "export").string(), out.path.string()}).status, 0);
  // gemara.npy is of an earlier version (no digests); the others are kept.
  const std::vector<std::string> kept{"gemara.local.npy", "gemara.local.npy.digests",
                                      "gemara.npy.partial", "rashi.npy"};
  // Written after the first import, so that the second one finds them beside texts that it is
  // about to replace.
  write_file(out / "gemara.npy", "vectors");
  for (const auto& f : kept) write_file(out / f, "vectors");
  const std::string rashi_before = read_file(out / "rashi.txt");

  std::string berakhot = read_file(copy / "export" / BERAKHOT_TEXT);
  const std::string segment = "לא קרינו את שמע";
  // Adds one word to a single segment. The lengths are in bytes, and if the fixture no longer held
  // the segment, replace would throw instead of leaving the text as it was.
  berakhot.replace(berakhot.find(segment), segment.size(), "לא קרינו עדיין את שמע");
  write_file(copy / "export" / BERAKHOT_TEXT, berakhot);
  const auto run = run_import({"--from", (copy / "export").string(), out.path.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(out / "gemara.npy"));
  EXPECT_EQ(count(run.err, "removed " + (out / "gemara.npy").string() + ":"), 1u) << run.err;
  // The line above proves that gemara.npy was reported; this one proves that it was the only
  // removal reported.
  EXPECT_EQ(count(run.err, "removed"), 1u) << run.err;
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(out / f)) << f;
  EXPECT_EQ(read_file(out / "rashi.txt"), rashi_before);
  EXPECT_NE(read_file(out / "gemara.txt").find("לא קרינו עדיין את שמע"), std::string::npos);
}

// Joins the importer to the embedding cache. The first serve embeds everything, the text is then
// edited by one word, and the second serve may ask the service only for what changed.
TEST(Import, AfterAnImportOfAnEditedTextOnlyTheEditedPassageIsEmbedded) {
  TempDir copy;
  copy_fixture(copy / "export");
  EmbedStandIn service;
  MekorotRun run;
  run.base_url = service.base_url();
  run.key = service.key;
  ASSERT_EQ(run_import({"--from", (copy / "export").string(), run.work.path.string()}).status, 0);
  ASSERT_TRUE(run.serve_once(20s)) << run.err();
  std::size_t first_texts = 0;
  // Passages may be sent in batches, so the texts are added up over all requests and the number of
  // requests is left open.
  for (const auto& r : service.recorded()) first_texts += r.texts.size();
  EXPECT_EQ(first_texts, 11u + 8 + 5 + 4 + 3);  // every passage of the five books

  std::string berakhot = read_file(copy / "export" / BERAKHOT_TEXT);
  const std::string segment = "לא קרינו את שמע";
  berakhot.replace(berakhot.find(segment), segment.size(), "לא קרינו עדיין את שמע");
  write_file(copy / "export" / BERAKHOT_TEXT, berakhot);
  ASSERT_EQ(run_import({"--from", (copy / "export").string(), run.work.path.string()}).status, 0);
  const std::size_t before = service.recorded().size();
  ASSERT_TRUE(run.serve_once(20s)) << run.err();
  const auto requests = service.recorded();
  ASSERT_EQ(requests.size(), before + 1);
  // The edited segment stands as a passage of its own, so its full text is the one thing sent. Had
  // it been joined to a neighbour, the neighbour's text would be expected here too.
  EXPECT_EQ(requests.back().texts, std::vector<std::string>{"לא קרינו עדיין את שמע"});
}

TEST(Import, DownloadsRetryingFailuresAndARepeatedRunFetchesNothing) {
  TempDir reference;
  ASSERT_EQ(
      run_import({"--from", FIXTURE.string(), "--tractates", "Berakhot", reference.path.string()})
          .status,
      0);
  ExportStandIn storage(FIXTURE);
  const std::string rashi_schema = "/schemas/Rashi_on_Berakhot.json";
  // The second argument is how often this path has been asked for, counted from 1. Berakhot fails
  // once and the Rashi schema twice, so the storage should see 2 and 3 requests for them, the last
  // one of each succeeding.
  storage.fault = [&](const std::string& path, int times) -> std::optional<ExportStandIn::Fault> {
    if (path == "/" + BERAKHOT_TEXT && times == 1)
      return ExportStandIn::Fault{500, false, "", false, false};
    if (path == rashi_schema && times <= 2) return ExportStandIn::Fault{0, true, "", false, false};
    return std::nullopt;
  };
  const EnvChanges env{{"MEKOROT_TEXTS_INDEX", storage.base_url() + "/books.json"},
                       {"MEKOROT_TEXTS_URL", storage.base_url()},
                       {"NO_PROXY", "127.0.0.1"}};
  TempDir out;
  const auto first = run_import({"--tractates", "Berakhot,Shabbat", out.path.string()}, env);
  ASSERT_EQ(first.status, 0) << first.err;
  // Shabbat is in the index but not in the storage: a 404 for each of its files, named.
  EXPECT_NE(first.err.find("Shabbat: the export has no json/Talmud/Bavli/Seder "
                           "Moed/Shabbat/Hebrew/merged.json (404)"),
            std::string::npos)
      << first.err;
  // The retries must leave no mark on the result: each file equals the one made from the local
  // copy without a network.
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    for (const std::string& name : {std::string(file), std::string(key) + ".refs"}) {
      EXPECT_EQ(read_file(out / name), read_file(reference / name)) << name;
    }
  }
  const auto requests = storage.recorded();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/" + BERAKHOT_TEXT), 2);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), rashi_schema), 3);
  for (const auto& [name, bytes] : folder_files(out.path)) {
    EXPECT_FALSE(name.ends_with(".part")) << name;
  }

  const auto again = run_import({"--tractates", "Berakhot", out.path.string()}, env);
  ASSERT_EQ(again.status, 0) << again.err;
  // No request at all was added, so the kept index was used as well as the kept texts and schemas.
  EXPECT_EQ(storage.recorded().size(), requests.size());  // everything was there

  // A download cut short and kept (as an earlier version did) is fetched again, with a line.
  const fs::path kept = out / ".mekorot-export" / BERAKHOT_TEXT;
  const std::string whole = read_file(kept);
  // Half of the file is left in the kept downloads, as if it had been complete. It is not valid
  // JSON, which is how the import notices it without asking the storage.
  write_file(kept, whole.substr(0, whole.size() / 2));
  const auto mended = run_import({"--tractates", "Berakhot", out.path.string()}, env);
  ASSERT_EQ(mended.status, 0) << mended.err;
  EXPECT_NE(mended.err.find("merged.json is not a whole JSON file; fetching it again"),
            std::string::npos)
      << mended.err;
  EXPECT_EQ(read_file(kept), whole);
  EXPECT_EQ(read_file(out / "gemara.txt"), read_file(reference / "gemara.txt"));

  const auto refused =
      run_import({out.path.string()}, {{"MEKOROT_TEXTS_INDEX", "http://example.org/books.json"}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("MEKOROT_TEXTS_INDEX must use https"), std::string::npos)
      << refused.err;
}

// Asks the running server one question and returns its parsed answer. The port is fixed, so
// wait_listening must have succeeded first. An empty book leaves the field out and so asks across
// all the books.
nlohmann::json ask(const std::string& question, const std::string& book) {
  httplib::Client client("127.0.0.1", 5000);
  nlohmann::json body{{"question", question}};
  if (!book.empty()) body["book"] = book;
  const auto res = client.Post("/ask", body.dump(), "application/json");
  // Covers both a missing reply, when no connection was made, and a reply with another status; the
  // throw ends the calling test, which could do nothing useful with either.
  if (!res || res->status != 200) throw std::runtime_error("ask failed");
  return nlohmann::json::parse(res->body);
}

// A mirror that sends a page of HTML for a JSON file, or a body without end, or none at all.
TEST(Import, ABrokenDownloadIsFetchedAgainAndABoundlessOneIsCut) {
  ExportStandIn storage(FIXTURE);
  storage.fault = [&](const std::string& path, int times) -> std::optional<ExportStandIn::Fault> {
    // Status 200 with a page of HTML: the status alone says nothing is wrong, so the import has to
    // look at the body. The second request for the same path falls through to the real file.
    if (path == "/books.json" && times == 1) {
      return ExportStandIn::Fault{200, false, "<html><body>Bad gateway</body></html>", false,
                                  false};
    }
    if (path == "/" + BERAKHOT_TEXT) return ExportStandIn::Fault{200, false, "", true, false};
    return std::nullopt;
  };
  const EnvChanges env{{"MEKOROT_TEXTS_INDEX", storage.base_url() + "/books.json"},
                       {"MEKOROT_TEXTS_URL", storage.base_url()},
                       {"NO_PROXY", "127.0.0.1"}};
  TempDir out;
  const auto run =
      run_import({"--only", "gemara", "--tractates", "Berakhot", out.path.string()}, env);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("/books.json did not arrive as a whole JSON file; fetching it again"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("it is larger than 128 MB"), std::string::npos) << run.err;
  const auto requests = storage.recorded();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/books.json"), 2);
  // A body over the limit would be over it again, so it is not retried, unlike the index above,
  // which was asked for twice.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/" + BERAKHOT_TEXT), 1);  // not again
  for (const auto& [name, bytes] : folder_files(out.path)) {
    EXPECT_FALSE(name.ends_with(".part")) << name;
    EXPECT_FALSE(name == "gemara.txt") << name;
  }
  // 200 KB that unpack to 300 MB.
  storage.fault = [&](const std::string& path, int) -> std::optional<ExportStandIn::Fault> {
    if (path != "/" + BERAKHOT_TEXT) return std::nullopt;
    // 300 << 20 is 314,572,800 spaces, far above the limit once unpacked and far below it as sent.
    // The run is refused only if the limit counts the unpacked bytes.
    return ExportStandIn::Fault{200, false, gzipped(std::string(300 << 20, ' ')), false, true};
  };
  TempDir bombed;
  const auto bomb =
      run_import({"--only", "gemara", "--tractates", "Berakhot", bombed.path.string()}, env);
  EXPECT_EQ(bomb.status, 1);
  EXPECT_NE(bomb.err.find("it is larger than 128 MB"), std::string::npos) << bomb.err;
  for (const auto& [name, bytes] : folder_files(bombed.path)) {
    EXPECT_FALSE(name.ends_with(".part")) << name;
  }
  // No network: the message says how to do without.
  TempDir offline;
  // Nothing is expected to listen on port 9 of this machine, so the connection is refused at once
  // and the test needs no real loss of network.
  const auto unreachable = run_import(
      {offline.path.string()},
      {{"MEKOROT_TEXTS_INDEX", "http://127.0.0.1:9/books.json"}, {"NO_PROXY", "127.0.0.1"}});
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_NE(unreachable.err.find("without a network, give a local copy of the export with --from"),
            std::string::npos)
      << unreachable.err;
}

TEST(Import, MekorotAnswersFromTheImportedFolderWithEachPassagesPlace) {
  MekorotRun run;
  ASSERT_EQ(run_import({"--from", FIXTURE.string(), run.work.path.string()}).status, 0);
  // A places file that does not fit its book is left out, with a line naming it.
  auto rambam_refs = lines_of(read_file(run.work / "rambam.refs"));
  // Drops the last place and keeps the header line with its digest, so the file still names the
  // right text and is refused only for its count: 3 places against 4 passages.
  rambam_refs.pop_back();
  std::string shorter;
  for (const auto& line : rambam_refs) shorter += line + "\n";
  write_file(run.work / "rambam.refs", shorter);
  run.key = "";  // offline
  run.start();
  ASSERT_TRUE(run.wait_listening()) << run.err();
  EXPECT_NE(run.err().find("rambam.refs has 3 places but its book has 4 passages"),
            std::string::npos)
      << run.err();

  const auto one = ask("מאימתי קורין את שמע בערבין", "gemara");
  ASSERT_FALSE(one["sources"].empty());
  EXPECT_EQ(one["sources"][0]["ref"], "Berakhot 2a:1");
  EXPECT_EQ(one["sources"][0]["he_ref"], "ברכות ב׳ ע״א:א׳");
  EXPECT_EQ(one["sources"][0]["text"], "מאימתי קורין את שמע בערבין.");

  // Each place is that of the passage the text came from.
  std::map<std::string, std::pair<std::string, std::string>> passage_at;  // ref → he_ref, text
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    const auto passages = passages_of(run.work / std::string(file));
    const auto refs = places_of(run.work / (std::string(key) + ".refs"));
    // Stops at the shorter of the two lists, because the Rambam now has one place fewer than it
    // has passages.
    for (std::size_t i = 0; i < refs.size() && i < passages.size(); ++i) {
      const auto tab = refs[i].find('\t');
      passage_at[refs[i].substr(0, tab)] = {refs[i].substr(tab + 1), passages[i]};
    }
  }
  // Offline, a passage that shares no word with the question is no source.
  const auto all = ask("עמוד השחר ברכה תפלה", "");
  ASSERT_FALSE(all["sources"].empty());
  ASSERT_LE(all["sources"].size(), 10u);
  for (const auto& source : all["sources"]) {
    // The Rambam's places were rejected as a whole, so its passages may still be sources but carry
    // no place, not even those whose line was left intact.
    if (source["book"] == "rambam") {
      EXPECT_FALSE(source.contains("ref")) << source;
      continue;
    }
    // A source without a place gives an empty string, which is not a key of the map, so a missing
    // place fails here instead of being passed over.
    const auto found = passage_at.find(source.value("ref", ""));
    ASSERT_NE(found, passage_at.end()) << source;
    EXPECT_EQ(source["he_ref"], found->second.first);
    // Compares the first 20 bytes only. The cut may fall inside a Hebrew letter, which takes two
    // bytes, but a search by bytes still finds it.
    EXPECT_NE(found->second.second.find(source["text"].get<std::string>().substr(0, 20)),
              std::string::npos)
        << source;
  }
}

}  // namespace

// Links files beside the fixture's texts: rows in both orders, ranges (across an amud too), a
// whole chapter, quoted titles and a doubled quote, rows to works outside the five and to a
// tractate not imported, a place the import does not hold, commentary rows the places already
// give and one they do not, a malformed row, and pairs met twice across the two files.
const std::string MT = "\"Mishneh Torah, Prayer and the Priestly Blessing";
// The opening quote is left without its partner: the title holds a comma, so the field must be
// quoted, and each row adds the place and then the closing quote.
const std::string SA = "\"Shulchan Arukh, Orach Chayim";
// The spelling of the third column belongs to the format: the import compares the first line with
// this header and refuses the file if it differs.
const std::string LINKS_HEADER =
    "Citation 1,Citation 2,Conection Type,Text 1,Text 2,Category 1,Category 2\n";
// Examples of how rows become links: 2a:3-5 covers passages 2 and 3, since segments 3 and 4 share
// passage 2. The range 2a:8-2b:1 covers 5 and 6. A bare chapter 1 of the Rambam covers its
// passages 0 and 1. The constants used here must be defined above it, as they are initialized in
// the order they stand.
const std::string LINKS0 = LINKS_HEADER + "Berakhot 2a:1," + MT +
                           " 1:1\",ein mishpat / ner mitsvah,B,M,T,H\n" + SA +
                           " 1:2\",Berakhot 2b:1,Ein Mishpat / Ner Mitsvah,S,B,H,T\n"
                           "Berakhot 2a:3-5," +
                           MT + " 2:1\",reference,B,M,T,H\n" + MT +
                           " 1\",Berakhot 2b:5,related,M,B,H,T\n"
                           "Berakhot 2a:8-2b:1," +
                           SA +
                           " 2:2\",quotation,B,S,T,H\n"
                           "Berakhot 2a:1,Leviticus 22:13,,B,L,T,T\n"
                           "Berakhot 9a:1," +
                           MT +
                           " 1:1\",ein mishpat / ner mitsvah,B,M,T,H\n"
                           "Shabbat 2a:1," +
                           MT +
                           " 1:1\",ein mishpat / ner mitsvah,S,M,T,H\n"
                           "Berakhot 2a:3,Rashi on Berakhot 2a:3:1,commentary,B,R,T,C\n"
                           "Berakhot 2b:5,Rashi on Berakhot 2a:1:1,commentary,B,R,T,C\n"
                           "Berakhot 2a:1,Berakhot 2b:1\n"
                           "Berakhot 2b:2," +
                           MT +
                           " 2:2\",,B,M,T,H\n"
                           "Berakhot 2b:3," +
                           MT +
                           " 2:2\",reference,B,M,T,H\n"
                           "Tosafot on Berakhot 2b:1:1," +
                           MT +
                           " 2:1\",\"Quo\"\"ted\t \",a,b,c,d\n"
                           "Berakhot 2a:1,Berakhot 2b:1,mesorat hashas,B,B,T,T\n";
// Uses CRLF line ends, unlike the first file. Both pairs were met there already: the one without a
// type takes "quotation" from here, while the one typed "reference" keeps it over the later
// "related".
const std::string LINKS1 =
    "Citation 1,Citation 2,Conection Type,Text 1,Text 2,Category 1,"
    "Category 2\r\nBerakhot 2b:2," +
    MT +
    " 2:2\",quotation,B,M,T,H\r\n"
    "Berakhot 2b:3," +
    MT + " 2:2\",related,B,M,T,H\r\n";
// The expected links: book, passage, book, passage and type, with passages counted from 0. Types
// are lower-cased and trimmed, and a doubled quote has become one. Lines follow the order of the
// books, then the numbers, however the rows were ordered and whichever side they named first.
const std::string LINK_LINES =
    "rashi\t0\tgemara\t10\tcommentary\n"
    "shulchan_aruch\t1\tgemara\t6\tein mishpat / ner mitsvah\n"
    "shulchan_aruch\t4\tgemara\t5\tquotation\n"
    "shulchan_aruch\t4\tgemara\t6\tquotation\n"
    "rambam\t0\tgemara\t0\tein mishpat / ner mitsvah\n"
    "rambam\t0\tgemara\t10\trelated\n"
    "rambam\t1\tgemara\t10\trelated\n"
    "rambam\t2\tgemara\t2\treference\n"
    "rambam\t2\tgemara\t3\treference\n"
    "rambam\t2\ttosafot\t1\tquo\"ted\n"
    "rambam\t3\tgemara\t7\tquotation\n"
    "rambam\t3\tgemara\t8\treference\n";

// The fixture with those links files, listed in its index as the export lists its own.
fs::path copy_with_links(const fs::path& to) {
  copy_fixture(to);
  fs::create_directories(to / "links");
  write_file(to / "links/links0.csv", LINKS0);
  write_file(to / "links/links1.csv", LINKS1);
  auto index = nlohmann::json::parse(read_file(to / "books.json"));
  // The third file is listed but never written, so an import that tried to read it from this copy
  // would find nothing there.
  for (const char* file : {"links/links0.csv", "links/links1.csv", "links/links_by_book.csv"}) {
    index["special_files"].push_back({{"path", file}, {"url", "unused"}});
  }
  write_file(to / "books.json", index.dump(1));
  return to;
}

// What an import keeps, mekorot serves: a Gemara passage lists the halachot linked to it, and a
// halacha its Gemara passages, each with the type of its link.
TEST(Import, ImportedLinksAreServedBothWays) {
  TempDir copy;
  const fs::path root = copy_with_links(copy / "export");
  MekorotRun run;
  ASSERT_EQ(run_import({"--from", root.string(), run.work.path.string()}).status, 0);
  run.key = "";
  run.start();
  ASSERT_TRUE(run.wait_listening()) << run.err();
  httplib::Client client("127.0.0.1", 5000);
  // Fetches the links of one passage as "book number type" strings. It returns a value, so it
  // cannot use ASSERT; when there is no reply it records a failure and gives an empty list.
  const auto links_of = [&](const std::string& book, int at) {
    const auto res = client.Get("/links?book=" + book + "&at=" + std::to_string(at));
    EXPECT_TRUE(res && res->status == 200) << book << " " << at;
    std::vector<std::string> out;
    if (!res) return out;
    const auto answer = nlohmann::json::parse(res->body);
    for (const auto& l : answer["links"]) {
      out.push_back(l["book"].get<std::string>() + " " + std::to_string(l["at"].get<int>()) + " " +
                    l["type"].get<std::string>());
    }
    return out;
  };
  const auto has = [](const std::vector<std::string>& links, const std::string& link) {
    return std::find(links.begin(), links.end(), link) != links.end();
  };

  const auto gemara0 = links_of("gemara", 0);
  EXPECT_TRUE(has(gemara0, "rambam 0 ein mishpat / ner mitsvah"))
      << testing::PrintToString(gemara0);
  const auto gemara6 = links_of("gemara", 6);
  EXPECT_TRUE(has(gemara6, "shulchan_aruch 1 ein mishpat / ner mitsvah"))
      << testing::PrintToString(gemara6);
  EXPECT_TRUE(has(gemara6, "shulchan_aruch 4 quotation")) << testing::PrintToString(gemara6);
  // An exact list: one link from the single halacha, and one from the row that named the whole
  // chapter, which reaches this passage as well.
  EXPECT_EQ(links_of("rambam", 0),
            (std::vector<std::string>{"gemara 0 ein mishpat / ner mitsvah", "gemara 10 related"}));
  EXPECT_EQ(
      links_of("rambam", 2),
      (std::vector<std::string>{"gemara 2 reference", "gemara 3 reference", "tosafot 1 quo\"ted"}));
}

// Each "#text" line of links.tsv names the digest its book's places file names.
void expect_digests_of_the_places(const fs::path& folder) {
  for (const auto& line : lines_of(read_file(folder / "links.tsv"))) {
    if (!line.starts_with("#text ")) continue;
    // The line is "#text ", six characters, then the book, a space and the digest. In "#text rashi
    // " followed by a digest the last space is at 11, so the book is the 5 characters from 6.
    const std::string book = line.substr(6, line.rfind(' ') - 6);
    EXPECT_TRUE(read_file(folder / (book + ".refs"))
                    .starts_with("#mekorot-places text-digest=" + line.substr(line.rfind(' ') + 1)))
        << line;
  }
}

TEST(Import, LinksFromACopyAndOverHttpMakeTheSameFolder) {
  TempDir copy, from_copy, over_http;
  const fs::path root = copy_with_links(copy / "export");
  const auto run = run_import({"--from", root.string(), from_copy.path.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  // The places file opens with "#mekorot-places text-digest=", 28 characters, and the 16 after it
  // are the digest. Taking them from there ties the links to the very texts they were numbered
  // against, and needs no digest written into the test.
  EXPECT_EQ(read_file(from_copy / "links.tsv"),
            "#mekorot-links 1\n#text rashi " + read_file(from_copy / "rashi.refs").substr(28, 16) +
                "\n#text shulchan_aruch " +
                read_file(from_copy / "shulchan_aruch.refs").substr(28, 16) + "\n#text rambam " +
                read_file(from_copy / "rambam.refs").substr(28, 16) + "\n#text gemara " +
                read_file(from_copy / "gemara.refs").substr(28, 16) + "\n#text tosafot " +
                read_file(from_copy / "tosafot.refs").substr(28, 16) + "\n" + LINK_LINES);
  expect_digests_of_the_places(from_copy.path);
  EXPECT_EQ(count(run.err,
                  "skipped 2 rows of the links files (1 malformed, 1 naming a place the "
                  "import does not hold, 0 linking more than 4096 pairs of passages; "
                  "the first: links0.csv line 8)"),
            1u)
      << run.err;
  EXPECT_EQ(count(run.err, "links.tsv: 12 links"), 1u) << run.err;

  ExportStandIn storage(root);
  const EnvChanges env{{"MEKOROT_TEXTS_INDEX", storage.base_url() + "/books.json"},
                       {"MEKOROT_TEXTS_URL", storage.base_url()},
                       {"NO_PROXY", "127.0.0.1"}};
  const auto http = run_import({over_http.path.string()}, env);
  ASSERT_EQ(http.status, 0) << http.err;
  // Two files although the index lists three: links_by_book.csv is not wanted, and the request
  // count below confirms that it is never asked for.
  EXPECT_NE(http.err.find("2 files of the export, about 81 MB to download (--no-links leaves"),
            std::string::npos)
      << http.err;
  // SOURCES.md differs: the licences a copy's version files state are not downloaded.
  auto without_sources = [](const fs::path& folder) {
    auto files = import_files(folder);
    files.erase("SOURCES.md");
    return files;
  };
  EXPECT_EQ(without_sources(over_http.path), without_sources(from_copy.path));
  const auto requests = storage.recorded();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/links/links_by_book.csv"), 0);
  // Kept like the texts: a second run fetches nothing; a kept file cut short is fetched again.
  write_file(over_http / ".mekorot-export/links/links1.csv", LINKS1.substr(0, 100));
  const auto again = run_import({over_http.path.string()}, env);
  ASSERT_EQ(again.status, 0) << again.err;
  const auto more = storage.recorded();
  std::vector<std::string> links_again;
  // Skips the requests of the first run, so only what the second run asked for is looked at.
  std::copy_if(more.begin() + requests.size(), more.end(), std::back_inserter(links_again),
               [](const std::string& path) { return path.starts_with("/links/"); });
  EXPECT_EQ(links_again, std::vector<std::string>{"/links/links1.csv"});
  EXPECT_NE(again.err.find("links1.csv is not a whole links file; fetching it again"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(without_sources(over_http.path), without_sources(from_copy.path));
}

// One copy serves every block here, each with its own output folder. The malformed cases come last
// because they overwrite links1.csv in that shared copy.
TEST(Import, LinksAreLeftOutKeptToWhatIsImportedOrRefusedNamingTheFile) {
  TempDir copy;
  const fs::path root = copy_with_links(copy / "export");
  {
    TempDir out;
    const auto run = run_import({"--from", root.string(), "--no-links", out.path.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(fs::exists(out / "links.tsv"));
    // With --no-links the links files are not even mentioned, neither as read nor as left out.
    EXPECT_EQ(run.err.find("links"), std::string::npos) << run.err;
  }
  {
    TempDir out;
    // The commentary row for Rashi could still be joined here, yet no file is written: without a
    // halachic book the links are left out altogether, and the run still succeeds.
    const auto run = run_import({"--from", root.string(), "--only", "gemara,rashi,tosafot",
                                 "--tractates", "Berakhot", out.path.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(fs::exists(out / "links.tsv"));
    EXPECT_EQ(count(run.err,
                    "no links: they join the Gemara with the Rambam or the Shulchan "
                    "Aruch, and this import does not hold both"),
              1u)
        << run.err;
  }
  {
    TempDir out;
    const auto run = run_import({"--from", root.string(), "--only", "gemara,rambam", "--tractates",
                                 "Berakhot", out.path.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // The expected lines are picked from the full list. Passage numbers stay the same in a
    // narrower import, as each book is numbered by itself. Of the eight Rambam lines seven remain,
    // since the one to Tosafot has lost its book.
    std::string among;
    for (const auto& line : lines_of(LINK_LINES)) {
      if (line.starts_with("rambam\t") && line.find("\tgemara\t") != std::string::npos) {
        among += line + "\n";
      }
    }
    const std::string links = read_file(out / "links.tsv");
    EXPECT_TRUE(links.ends_with("\n" + among)) << links;
    // A digest is listed only for the two books that were imported, not for all five.
    EXPECT_EQ(count(links, "#text "), 2u) << links;
    expect_digests_of_the_places(out.path);
  }
  // The first file is a web page in place of the data. The second has the right header, but a
  // quote opened in its only row is never closed, so the field runs on to the end of the file.
  const struct {
    std::string file, message;
  } malformed[] = {
      {"<html>Not found</html>\n", "its first line is not the links files' header"},
      {LINKS_HEADER + "Berakhot 2a:1,\"Mishneh Torah, Prayer 1:1,x,a,b,c,d\n",
       "it ends inside a quoted field"},
  };
  for (const auto& c : malformed) {
    TempDir out;
    write_file(root / "links/links1.csv", c.file);
    const auto run = run_import({"--from", root.string(), out.path.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find((root / "links/links1.csv").string() +
                           " is not a links file of the export: " + c.message),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("no text in"), std::string::npos) << run.err;
    // A bad links file stops the whole import and not just its links part: the texts were fine,
    // yet none of them was written.
    EXPECT_TRUE(fs::is_empty(out.path)) << c.message;
  }
}
