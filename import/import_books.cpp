#include "import/import_books.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "corpus/books.hpp"
#include "corpus/commit_journal.hpp"
#include "corpus/file_io.hpp"
#include "corpus/passage_refs.hpp"
#include "corpus/passages.hpp"
#include "corpus/text_file.hpp"
#include "embedding/checked_url.hpp"
#include "import/download.hpp"
#include "import/export_index.hpp"
#include "import/import_links.hpp"
#include "import/link_places.hpp"
#include "import/links_file.hpp"
#include "import/pending_file.hpp"
#include "import/regular_file.hpp"
#include "import/selection.hpp"
#include "import/title_text.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* DEFAULT_INDEX_URL =
    "https://raw.githubusercontent.com/Sefaria/Sefaria-Export/master/books.json";
constexpr const char* EXPORT_FOLDER = ".mekorot-export";
constexpr const char* LINKS_FILE = "links.tsv";

struct SelectedTitle {
  IndexEntry entry;
  std::string tractate;  // for Talmud books
};

struct ImportedTitle {
  std::string title, he_title;
  std::vector<SourceVersion> versions;
  std::size_t passages = 0;
};

// A book as it is read: its corpus and places files written under temporary names until every
// book has been read.
struct BookImport {
  std::string book;
  std::unique_ptr<PendingFile> text, refs;
  std::vector<ImportedTitle> titles;
  std::uint64_t text_digest = 0;  // of its passages, once the text is whole
};

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool wanted(const std::vector<std::string>& list, const std::string& item) {
  return list.empty() || std::find(list.begin(), list.end(), item) != list.end();
}

std::string lower_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// How many letters must change to turn one name into the other.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The tractates the export's index names, as it spells them.
std::set<std::string> index_tractates(const ExportIndex& index) {
  std::set<std::string> names;
  for (const BookRule& rule : selection_rules()) {
    if (!rule.tractate) continue;
    for (const IndexEntry& entry : index.texts) {
      if (!categories_match(rule, entry.categories)) continue;
      if (const auto capture = pattern_match(rule.title, entry.title)) names.insert(*capture);
    }
  }
  return names;
}

// The asked-for tractates as the export spells them, matched without regard to case. One it does
// not name is an error, with the nearest name where one is close.
std::vector<std::string> spelt_as_in_export(const ExportIndex& index,
                                            const std::vector<std::string>& asked) {
  const std::set<std::string> names = index_tractates(index);
  std::vector<std::string> spelt;
  for (const std::string& tractate : asked) {
    const std::string wanted = lower_case(tractate);
    const auto same = std::find_if(names.begin(), names.end(),
                                   [&](const std::string& n) { return lower_case(n) == wanted; });
    if (same != names.end()) {
      spelt.push_back(*same);
      continue;
    }
    std::string nearest;
    std::size_t best = 3;  // a near miss: at most two letters off
    for (const std::string& n : names) {
      const std::size_t d = edit_distance(lower_case(n), wanted);
      if (d < best) {
        best = d;
        nearest = n;
      }
    }
    throw std::runtime_error("the export has no tractate " + tractate +
                             (nearest.empty() ? "" : "; did you mean " + nearest + "?"));
  }
  return spelt;
}

// A tab or a line break in a name would break the places file, a line of which holds a place, a
// tab and its Hebrew form.
bool fits_a_places_line(const std::string& name) {
  return name.find_first_of("\t\n\r") == std::string::npos;
}

// The index's titles of a book, each once (an index may list one twice).
std::vector<SelectedTitle> select_titles(const BookRule& rule, const ExportIndex& index,
                                         const std::vector<std::string>& tractates) {
  std::vector<SelectedTitle> selected;
  std::set<std::string> seen;
  for (const IndexEntry& entry : index.texts) {
    if (!categories_match(rule, entry.categories)) continue;
    if (!seen.insert(entry.title).second) continue;
    const auto capture = pattern_match(rule.title, entry.title);
    if (!capture) continue;
    const std::string tractate = rule.tractate ? *capture : "";
    if (rule.tractate && !wanted(tractates, tractate)) continue;
    selected.push_back({entry, tractate});
  }
  return selected;
}

// The files of the selected titles that a run needs, relative to the export's root.
std::vector<std::pair<std::string, std::string>> needed_files(
    const BookRule& rule, const std::vector<SelectedTitle>& titles) {
  std::vector<std::pair<std::string, std::string>> files;  // path, title
  for (const SelectedTitle& t : titles) {
    files.emplace_back(schema_path(t.entry.title), t.entry.title);
    files.emplace_back(t.entry.path, t.entry.title);
    if (rule.order == "tractate") files.emplace_back(schema_path(t.tractate), t.tractate);
  }
  return files;
}

// Brings the index and the files of the asked-for books into folder/.mekorot-export, fetching
// only what is not there yet; returns that folder.
std::string fetch_export(ImportOptions options, bool with_links) {
  const std::string root = (fs::path(options.folder) / EXPORT_FOLDER).string();
  const std::string index_setting = env("MEKOROT_TEXTS_INDEX");
  const std::string index_url =
      checked_url(index_setting.empty() ? DEFAULT_INDEX_URL : index_setting, "MEKOROT_TEXTS_INDEX");
  const std::string index_path = root + "/books.json";
  if (!download_files({{index_url, index_path, "the index"}}).empty()) {
    throw std::runtime_error("the index of the export is not at " + index_url);
  }
  const ExportIndex index = read_export_index(index_path);
  options.tractates = spelt_as_in_export(index, options.tractates);
  std::string base = env("MEKOROT_TEXTS_URL");
  if (base.empty()) base = index.base_url;
  while (base.ends_with('/')) base.pop_back();
  base = checked_url(base, "MEKOROT_TEXTS_URL (or the index's base_url)");
  std::vector<Download> downloads;
  for (const BookRule& rule : selection_rules()) {
    if (!wanted(options.only, rule.book)) continue;
    for (const auto& [path, title] :
         needed_files(rule, select_titles(rule, index, options.tractates))) {
      if (!is_safe_relative_path(path)) continue;  // refused with a message when imported
      downloads.push_back({export_url(base, path), root + "/" + path, title});
    }
  }
  std::set<std::string> missing = download_files(downloads);
  for (const Download& d : downloads) {
    if (missing.erase(d.path)) {
      std::cerr << "mekorot-import: " << d.title << ": the export has no "
                << fs::relative(d.path, root).string() << " (404)" << std::endl;
    }
  }
  if (with_links) fetch_links_files(index, base, root);
  return root;
}

std::string with_prefix(const std::string& he_title, const std::string& prefix) {
  return he_title.starts_with(prefix) ? he_title : prefix + he_title;
}

// The library's order: by the order its schema gives (the title's own or its tractate's);
// titles without one keep the index's order, after the rest.
void sort_titles(std::vector<std::pair<SelectedTitle, TitleSchema>>& titles, const BookRule& rule,
                 const std::string& root) {
  std::map<std::string, std::vector<long>> order;
  for (const auto& [title, schema] : titles) {
    if (rule.order != "tractate") {
      order[title.entry.title] = schema.order;
    } else if (const auto path = root + "/" + schema_path(title.tractate);
               is_safe_relative_path(schema_path(title.tractate)) && regular_file_exists(path)) {
      order[title.entry.title] = read_title_schema(path).order;
    }
  }
  std::stable_sort(titles.begin(), titles.end(), [&order](const auto& a, const auto& b) {
    const auto& x = order[a.first.entry.title];
    const auto& y = order[b.first.entry.title];
    if (x.empty() || y.empty()) return !x.empty() && y.empty();
    return x < y;
  });
}

// The versions a title's text was made of, each with the licence the export states for it: in the
// text file itself, or in the version's own file when the copy holds it.
std::vector<SourceVersion> title_versions(const TitleText& text, const std::string& text_path) {
  std::vector<SourceVersion> versions = text.versions;
  if (versions.empty()) versions.push_back({text.version_title, text.version_source, ""});
  for (SourceVersion& version : versions) {
    if (version.license.empty()) version.license = text.license;
    // A title is the export's data: "../x" or "/etc/x" would read a file elsewhere.
    if (!version.license.empty() || version.title == "merged" ||
        !is_plain_file_name(version.title)) {
      continue;
    }
    const fs::path own = fs::path(text_path).parent_path() / (version.title + ".json");
    if (regular_file_exists(own.string())) {
      version.license = version_license(own.string());
    }
  }
  return versions;
}

void add_title(BookImport& book, const SelectedTitle& selected, const TitleSchema& schema,
               const BookRule& rule, const std::string& text_path, LinkPlaces& places) {
  TitleText text = read_title_text(text_path, schema.address_types.size());
  const std::string& title = selected.entry.title;
  const std::string he_title =
      with_prefix(schema.he_title.empty() ? title : schema.he_title, rule.he_prefix);
  const std::vector<TitlePassage> passages = join_short_units(std::move(text.units));
  places.add_title(book_number(rule.book), title, schema.address_types);
  for (const TitlePassage& p : passages) {
    places.add_passage(p.place);
    book.text->append(p.text);
    book.text->append("\n\n");
    book.refs->append(canonical_place(title, schema.address_types, p.place) + "\t" +
                      hebrew_place(he_title, schema.address_types, p.place) + "\n");
  }
  book.titles.push_back({title, he_title, title_versions(text, text_path), passages.size()});
}

BookImport build_book(const BookRule& rule, const ExportIndex& index, const std::string& root,
                      const std::vector<std::string>& tractates, const std::string& folder,
                      LinkPlaces& places) {
  std::vector<std::pair<SelectedTitle, TitleSchema>> titles;
  for (SelectedTitle& selected : select_titles(rule, index, tractates)) {
    const std::string& title = selected.entry.title;
    const std::string schema = schema_path(title);
    if (!is_safe_relative_path(selected.entry.path) || !is_safe_relative_path(schema)) {
      std::cerr << "mekorot-import: skipping " << title << ": its path leaves the export's folder"
                << std::endl;
      continue;
    }
    const std::string missing = !regular_file_exists(root + "/" + schema) ? schema
                                : !regular_file_exists(root + "/" + selected.entry.path)
                                    ? selected.entry.path
                                    : "";
    if (!missing.empty()) {
      std::cerr << "mekorot-import: skipping " << title << ": " << missing << " is missing"
                << std::endl;
      continue;
    }
    TitleSchema structure = read_title_schema(root + "/" + schema);
    if (!fits_a_places_line(title) || !fits_a_places_line(structure.he_title)) {
      std::cerr << "mekorot-import: skipping a title of " << rule.book
                << ": its name holds a tab or a line break" << std::endl;
      continue;
    }
    if (structure.address_types.empty()) {
      std::cerr << "mekorot-import: skipping " << title << ": it is made of parts with "
                << "structures of their own, which mekorot-import does not read" << std::endl;
      continue;
    }
    titles.emplace_back(std::move(selected), std::move(structure));
  }
  sort_titles(titles, rule, root);
  BookImport book{
      rule.book,
      std::make_unique<PendingFile>((fs::path(folder) / (rule.book + ".txt")).string()),
      std::make_unique<PendingFile>((fs::path(folder) / (rule.book + ".refs")).string()),
      {}};
  book.refs->append(places_header(0));  // its text's digest, once the text is whole
  for (const auto& [selected, schema] : titles) {
    add_title(book, selected, schema, rule, root + "/" + selected.entry.path, places);
  }
  if (book.titles.empty()) {
    throw std::runtime_error("no text of " + rule.book + " was found in " + root);
  }
  return book;
}

// SOURCES.md as the earlier import left it, or "".
std::string earlier_sources(const std::string& path) {
  if (!regular_file_exists(path)) return "";
  const simdjson::padded_string bytes = read_regular_file(path);
  return std::string(bytes.data(), bytes.size());
}

// A book whose text changed must not keep vectors of the old passages. A cache with its
// digests file is brought up to date by mekorot itself, embedding only the passages that
// changed; one without (made by an earlier version) cannot tell its rows apart, so it goes.
void remove_stale_caches(const std::string& folder, const std::string& book) {
  for (const std::string suffix : {".npy", ".local.npy"}) {
    const fs::path cache = fs::path(folder) / (book + suffix);
    if (!fs::exists(cache) || fs::exists(cache.string() + ".digests")) continue;
    fs::remove(cache);
    std::cerr << "mekorot-import: removed " << cache.string() << ": it was made from the earlier "
              << "text of " << book << " and keeps no digests of its passages" << std::endl;
  }
}

// Text from the export as one cell of a Markdown table: a line break or other control character
// would end the row (and could start a forged section), a bar would end the cell, and HTML would
// be read as HTML.
std::string table_cell(const std::string& text) {
  std::string cell;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      cell += ' ';
    } else if (c == '|' || c == '\\') {
      cell += '\\';
      cell += c;
    } else if (c == '<') {
      cell += "&lt;";
    } else if (c == '&') {
      cell += "&amp;";
    } else {
      cell += c;
    }
  }
  return cell;
}

std::string sources_section(const BookImport& book) {
  std::string text = "## " + book.book +
                     "\n\n| title | Hebrew title | passages | version | source | licence |\n"
                     "| --- | --- | --- | --- | --- | --- |\n";
  for (const ImportedTitle& t : book.titles) {
    for (const SourceVersion& v : t.versions) {
      text +=
          "| " + table_cell(t.title) + " | " + table_cell(t.he_title) + " | " +
          std::to_string(t.passages) + " | " + table_cell(v.title) + " | " + table_cell(v.source) +
          " | " +
          (v.license.empty() ? std::string("not stated in the export") : table_cell(v.license)) +
          " |\n";
    }
  }
  return text + "\n";
}

// SOURCES.md: this run's books anew, the sections of other books as they were.
std::string sources_file(const std::string& old_file, const std::vector<BookImport>& books) {
  std::map<std::string, std::string> sections;
  std::string current;
  std::istringstream lines(old_file);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("## ")) current = line.substr(3);
    if (!current.empty()) sections[current] += line + "\n";
  }
  for (const BookImport& book : books) sections[book.book] = sources_section(book);
  std::string text =
      "# Sources of the texts in this folder\n\nImported by mekorot-import from the public text "
      "export of Sefaria (github.com/Sefaria/Sefaria-Export). Each version keeps the licence it "
      "states (some are CC-BY-NC, some public domain); check it before you share a text. Where "
      "the export states none, ask the version's source.\n\n";
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    if (const auto it = sections.find(std::string(key)); it != sections.end()) text += it->second;
  }
  return text;
}

// What an import killed before its commit point left: files of its own that no journal names.
void remove_unfinished_files(const std::string& folder) {
  std::vector<std::string> names = {"SOURCES.md.tmp", std::string(LINKS_FILE) + ".tmp",
                                    std::string(COMMIT_JOURNAL) + ".tmp"};
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    names.push_back(std::string(file) + ".tmp");
    names.push_back(std::string(key) + ".refs.tmp");
  }
  for (const std::string& name : names) {
    std::error_code ignored;
    fs::remove(fs::path(folder) / name, ignored);
  }
}

// The places file's header names the text as mekorot will read it, so that places are never
// shown beside another import's text.
void name_text_in_places(BookImport& book) {
  book.text->flush();
  const TextBuffer text = read_utf8_file(book.text->temporary);
  const auto passages = split_passages(text.view());
  book.text_digest = places_text_digest(passages);
  book.refs->overwrite_start(places_header(book.text_digest));
}

// links.tsv, tied to the texts as their places are: by their digests.
std::unique_ptr<PendingFile> links_file(const std::string& folder,
                                        const std::vector<BookImport>& books,
                                        const FilteredLinks& links) {
  std::array<std::optional<std::uint64_t>, BOOK_FILES.size()> digests;
  for (const BookImport& book : books) digests[book_number(book.book)] = book.text_digest;
  auto file = std::make_unique<PendingFile>((fs::path(folder) / LINKS_FILE).string());
  file->append(links_file_text(links, digests));
  return file;
}

// Every book's files and SOURCES.md are written and flushed first; then they replace the old
// ones as one commit, so a full disk or a crash leaves the old import whole or the new one.
void commit_books(const std::string& folder, std::vector<BookImport>& books,
                  const std::optional<FilteredLinks>& links) {
  const std::string sources_path = (fs::path(folder) / "SOURCES.md").string();
  PendingFile sources(sources_path);
  sources.append(sources_file(earlier_sources(sources_path), books));
  std::vector<PendingFile*> files;
  for (BookImport& book : books) {
    name_text_in_places(book);
    files.push_back(book.text.get());
    files.push_back(book.refs.get());
  }
  std::unique_ptr<PendingFile> links_tsv;
  if (links) {
    links_tsv = links_file(folder, books, *links);
    files.push_back(links_tsv.get());
  }
  files.push_back(&sources);
  // A folder in a file's place would fail its rename after the commit point, and every later
  // start would fail on it again: refused while nothing is replaced yet.
  for (PendingFile* file : files) regular_file_exists(file->path, "cannot replace");
  for (PendingFile* file : files) file->prepare();
  // A cache that keeps no digests cannot be brought up to the new text: it goes before the new
  // text counts, so that no crash can leave it beside that text.
  for (BookImport& book : books) {
    if (!same_contents(book.text->path, book.text->temporary)) {
      remove_stale_caches(folder, book.book);
    }
  }
  std::vector<FileRename> renames;
  for (PendingFile* file : files) {
    renames.push_back(
        {fs::path(file->temporary).filename().string(), fs::path(file->path).filename().string()});
  }
  write_commit_journal(folder, renames);
  for (PendingFile* file : files) file->hand_over();
  finish_commit(folder, renames);
}

// The links the copy's links files give among the imported passages; none (with a line) when
// it has no links files.
std::optional<FilteredLinks> links_among(const std::string& root, LinkPlaces& places) {
  const std::vector<std::string> files = links_files(root);
  if (files.empty()) {
    std::cerr << "mekorot-import: no links: " << root << " has no links/links0.csv, …" << std::endl;
    return std::nullopt;
  }
  places.finish();
  return read_links(files, places);
}

}  // namespace

void import_books(ImportOptions options) {
  for (const std::string& book : options.only) {
    const auto& rules = selection_rules();
    if (std::none_of(rules.begin(), rules.end(), [&](const auto& r) { return r.book == book; })) {
      throw std::runtime_error("unknown book " + book +
                               " (the books are rashi, shulchan_aruch, rambam, gemara, tosafot)");
    }
  }
  fs::create_directories(options.folder);
  // Reading a named pipe in the journal's place would wait for a writer that never comes.
  regular_file_exists((fs::path(options.folder) / COMMIT_JOURNAL).string());
  if (finish_interrupted_commit(options.folder)) {
    std::cerr << "mekorot-import: finished the import that was interrupted in " << options.folder
              << std::endl;
  }
  remove_unfinished_files(options.folder);
  const bool with_links = options.links && can_have_links(options.only);
  if (options.links && !with_links) {
    std::cerr << "mekorot-import: no links: they join the Gemara with the Rambam or the Shulchan "
              << "Aruch, and this import does not hold both" << std::endl;
  }
  const std::string root = options.from ? *options.from : fetch_export(options, with_links);
  if (!fs::is_directory(root)) throw std::runtime_error(root + " is not a folder");
  const ExportIndex index = regular_file_exists(root + "/books.json")
                                ? read_export_index(root + "/books.json")
                                : walk_export_tree(root);
  options.tractates = spelt_as_in_export(index, options.tractates);
  std::vector<BookImport> books;
  LinkPlaces places;
  for (const BookRule& rule : selection_rules()) {
    if (wanted(options.only, rule.book)) {
      books.push_back(build_book(rule, index, root, options.tractates, options.folder, places));
    }
  }
  std::optional<FilteredLinks> links;
  if (with_links) links = links_among(root, places);
  commit_books(options.folder, books, links);
  for (const BookImport& book : books) {
    std::size_t passages = 0;
    for (const auto& t : book.titles) passages += t.passages;
    std::cerr << "mekorot-import: " << book.book << ".txt: " << book.titles.size() << " titles, "
              << passages << " passages" << std::endl;
  }
  if (links) {
    std::cerr << "mekorot-import: " << LINKS_FILE << ": " << links->links.size() << " links"
              << std::endl;
  }
}
