// Offline retrieval at the size of the whole works (bench/full_size_tree.hpp: 374,000 passages),
// by inverted indexes of the offline search's terms, side by side with SQLite's FTS5 (BM25 over
// its own word tokens) in the same run: each index's build time (the five books on two threads),
// its size on disk, and the time of an all-books and a single-book ask for five questions.
// Skips when the shared corpus is absent.
//
// Then the program itself offline on the same texts, and, with MEKOROT_BASELINE_BIN, another
// build of it. Binds port 5000: run it in a network namespace of its own when another program
// may hold the port.
//
// Run: build/bench/bench_offline_index [scale, 1 = the whole works]

#include <httplib.h>
#include <sqlite3.h>
#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ask_timing.hpp"
#include "corpus/passage_digests.hpp"
#include "corpus/passages.hpp"
#include "full_size_tree.hpp"
#include "retrieval/offline_ask.hpp"
#include "retrieval/term_index.hpp"
#include "support/mekorot_run.hpp"
#include "support/resident_memory.hpp"
#include "support/temp_dir.hpp"
#include "text/question.hpp"
#include "text/word_sequence.hpp"
#include "text/word_terms.hpp"
#include "text/words.hpp"

namespace fs = std::filesystem;

namespace {

// Each engine is timed on these five in this order, so the nth number in each printed row belongs
// to the nth question. The strings go unescaped into FTS5 string literals and into a JSON body, so
// a new one must hold no double quote or backslash.
const char* const QUESTIONS[] = {"מאימתי קורין את שמע בערבית", "מה מברכים על הפת", "ברכת המזון",
                                 "האם מותר לאכול לפני התפילה",
                                 "אמר רבי יוחנן משום רבי שמעון בן יוחי"};

// Takes a file or a directory because the engines differ: an FTS5 index is one file, a Xapian
// database a directory of them. It sums file lengths, not allocated blocks.
std::size_t size_on_disk(const fs::path& p) {
  if (fs::is_regular_file(p)) return fs::file_size(p);
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(p)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

// Runs build(book) for each book on two threads.
void on_two_threads(std::size_t books, const std::function<void(std::size_t)>& build) {
  // The shared counter hands out the books: next++ gives each index to exactly one thread, so a
  // thread that draws short books simply takes more of them. With 5 books the draws 0 to 4 are
  // built, and 5 and 6 end the two loops.
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t b; (b = next++) < books;) build(b);
  };
  std::thread other(worker);
  worker();
  other.join();
}

// Parallel lists: keys[b] and passages[b] are the same book, in the order of full_size_books().
// The index lists built later follow the same b.
struct Books {
  std::vector<std::string> keys;
  std::vector<PassageList> passages;
};

// The median of the times of f over rounds, in ms.
double median_ms(int rounds, const std::function<void()>& f) {
  std::vector<double> t;
  for (int r = 0; r < rounds; ++r) {
    const auto started = std::chrono::steady_clock::now();
    f();
    t.push_back(seconds_since(started) * 1e3);
  }
  std::sort(t.begin(), t.end());
  // The middle of the sorted times: with 9 rounds, t[4], the fifth smallest, so a slow first round
  // on cold caches does not move the result. An even count gives the upper of the two middle
  // times. rounds must be at least 1.
  return t[t.size() / 2];
}

// --- FTS5 -------------------------------------------------------------------------------------

void check(int rc, sqlite3* db, const char* what) {
  // One test serves all calls: open, exec and prepare succeed with SQLITE_OK, while a step
  // succeeds with SQLITE_DONE or SQLITE_ROW.
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

void build_fts5(const fs::path& file, const PassageList& passages) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db, "open");
  check(sqlite3_exec(db,
                     "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE VIRTUAL TABLE p "
                     "USING fts5(text, content=''); BEGIN",
                     nullptr, nullptr, nullptr),
        db, "create");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO p(rowid, text) VALUES (?, ?)", -1, &insert, nullptr),
        db, "prepare");
  for (std::size_t i = 0; i < passages.size(); ++i) {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
    // SQLITE_STATIC makes SQLite read the passage where it lies, without a copy, so passages must
    // stay alive and unchanged through the step. The length in bytes is given, so no terminating
    // zero is needed.
    sqlite3_bind_text(insert, 2, passages[i].data(), static_cast<int>(passages[i].size()),
                      SQLITE_STATIC);
    check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  // 'optimize' merges the index's segments into one, after the commit and in a transaction of its
  // own. Its time counts as build time, and the size is measured on the merged index.
  check(sqlite3_exec(db, "COMMIT; INSERT INTO p(p) VALUES('optimize')", nullptr, nullptr, nullptr),
        db, "commit");
  sqlite3_close(db);
}

// Turns a question into an FTS5 query that any one of its words satisfies: ברכת המזון becomes
// "ברכת" OR "המזון". The quotes make FTS5 read each word as a string and not as query syntax.
// Repeated spaces add nothing, since an empty piece has j == i.
std::string fts5_match(std::string_view question) {
  std::string match;
  std::size_t i = 0;
  while (i < question.size()) {
    const std::size_t j = std::min(question.find(' ', i), question.size());
    if (j > i)
      match += (match.empty() ? "\"" : " OR \"") + std::string(question.substr(i, j - i)) + "\"";
    i = j + 1;
  }
  return match;
}

// Owns the handles; queries[b] is prepared on dbs[b]. The statements are finalized first because
// sqlite3_close refuses a connection that still has some. A copy would release the same handles
// twice, so the struct must stay in one place.
struct Fts5Books {
  std::vector<sqlite3*> dbs;
  std::vector<sqlite3_stmt*> queries;
  ~Fts5Books() {
    for (auto* q : queries) sqlite3_finalize(q);
    for (auto* d : dbs) sqlite3_close(d);
  }
};

// Runs a prepared query and counts its rows, at most k. Stepping to the end makes SQLite do the
// whole search; the row ids themselves are not read.
std::size_t fts5_best(sqlite3_stmt* q, const std::string& match, int k) {
  sqlite3_bind_text(q, 1, match.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(q, 2, k);
  std::size_t found = 0;
  while (sqlite3_step(q) == SQLITE_ROW) ++found;
  // The statement is used again for each round and question, and SQLite rejects new bindings on a
  // statement that has been stepped and not reset.
  sqlite3_reset(q);
  return found;
}

// --- Xapian, on the offline search's terms -------------------------------------------------------

struct TermChoice {
  const char* name;
  // When false, 3-grams are left out on both sides: build_xapian() skips them and xapian_query()
  // does not ask for them.
  bool trigrams;
  bool positions;  // of every word and spelling form
};

// A term of the offline search (word_terms.hpp) as a Xapian term: its hash's eight bytes (Xapian's
// terms are byte strings), no longer than the Hebrew words they stand for.
std::string xapian_term(std::uint64_t term) {
  // Lowest byte first: 0x0102 gives the bytes 02 01 and then six zeros. Indexing and querying both
  // go through here, so the order may change only for both at once, with the databases rebuilt.
  std::string bytes(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>(term >> (8 * i));
  return bytes;
}

void build_xapian(const fs::path& dir, const PassageList& passages, const TermChoice& choice) {
  Xapian::WritableDatabase db(dir.string(), Xapian::DB_CREATE_OR_OVERWRITE);
  // An unflushed transaction: its changes are applied together, but the commit alone does not
  // force them to disk. The close() after it does the writing, which must be done before the
  // compaction opens the directory.
  db.begin_transaction(false);
  std::vector<std::uint64_t> terms;
  for (std::size_t i = 0; i < passages.size(); ++i) {
    Xapian::Document doc;
    Xapian::termpos pos = 0;
    for_each_word(passages[i], [&](const std::u32string& w, std::size_t, std::size_t) {
      // Counted once per word and not per term, so all the forms of a word share its position. The
      // first word stands at 1.
      ++pos;
      terms.clear();
      text_word_terms(w, terms);
      for (const std::uint64_t t : terms) {
        const bool trigram = kind_of(t) == TRIGRAM_TERM;
        if (trigram && !choice.trigrams) continue;
        // Both branches raise the term's count in the document by one, so BM25 sees the same
        // frequencies either way; they differ only in whether a position is stored.
        if (choice.positions && !trigram) {
          doc.add_posting(xapian_term(t), pos);
        } else {
          doc.add_term(xapian_term(t));
        }
      }
    });
    // Xapian's document ids start at 1, so row 0 becomes document 1. xapian_best() takes the 1 off
    // again.
    db.replace_document(static_cast<Xapian::docid>(i + 1), doc);
  }
  db.commit_transaction();
  db.close();
  // Compaction writes a second, denser copy, which then takes the first one's place. The old
  // directory has to go before the rename, since a directory cannot be renamed over one that holds
  // files. All this falls within the build time.
  Xapian::Database(dir.string()).compact(dir.string() + ".compact");
  fs::remove_all(dir);
  fs::rename(dir.string() + ".compact", dir);
}

// The terms the offline search asks its index for (question_terms()), each at its weight.
Xapian::Query xapian_query(const Question& question, bool trigrams) {
  std::vector<Xapian::Query> parts;
  for (const auto& [term, weight] : question_terms(question, trigrams)) {
    // The scale multiplies the term's BM25 score by the weight. Under OP_OR a passage needs only
    // one of the terms and gains from each further one it holds.
    parts.emplace_back(Xapian::Query::OP_SCALE_WEIGHT, Xapian::Query(xapian_term(term)), weight);
  }
  return Xapian::Query(Xapian::Query::OP_OR, parts.begin(), parts.end());
}

// The second look the program takes at its candidates, on rows: each passage's words read
// against the question's, for its longest run of them and the sought words it holds. Returns
// how many hold something, up to k.
std::size_t second_look(const OfflineAsk& ask, const PassageList& passages,
                        const std::vector<std::size_t>& rows, std::size_t k) {
  // One matcher serves all the rows and is restarted for each, whereas the run counter is made
  // anew per row.
  QuestionMatcher matcher(ask.question);
  std::size_t holding = 0;
  for (const std::size_t row : rows) {
    RunCounter run(ask.words);
    matcher.restart();
    std::size_t i = 0, matched = 0;
    for_each_word(passages[row], [&](const std::u32string& w, std::size_t, std::size_t) {
      run.add(w);
      matched += matcher.add(w, i++).size();
    });
    holding += matched > 0 || run.longest > 0;
  }
  // The cap comes only after every row has been read, so the measured time is that of all the
  // candidates, whatever k is.
  return std::min(k, holding);
}

// The best k passages of a book: the best 32 by the index's BM25, read again as the program
// reads its candidates.
std::size_t xapian_best(Xapian::Database& db, const Xapian::Query& query, const OfflineAsk& ask,
                        const PassageList& passages, std::size_t k) {
  Xapian::Enquire enquire(db);
  enquire.set_query(query);
  // The arguments are k1, k2, k3, b and min_normlen. k1 = 1.2 and b = 0.75 are also what the BM25
  // of bench_offline_quality.cpp uses.
  enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0.5));
  const Xapian::MSet top = enquire.get_mset(0, RESCORED_ROWS);
  std::vector<std::size_t> rows;
  for (auto it = top.begin(); it != top.end(); ++it) rows.push_back(*it - 1);
  return second_look(ask, passages, rows, k);
}

void measure_own_index(const Books& books, const fs::path& work, double fts_build,
                       std::size_t fts_bytes, std::size_t gemara) {
  const std::size_t n = books.keys.size();
  const auto started = std::chrono::steady_clock::now();
  std::vector<TermIndex> indexes;
  std::size_t bytes = 0;
  for (std::size_t b = 0; b < n; ++b) {
    // The books are indexed one call after another here, not through on_two_threads(), and the
    // time includes making each file's bytes and writing them.
    indexes.push_back(build_term_index(books.passages[b].items));
    const std::string file = term_index_file(indexes.back());
    write_file(work / (books.keys[b] + ".index"), file);
    bytes += file.size();
  }
  const double build = seconds_since(started);
  const auto read_started = std::chrono::steady_clock::now();
  for (std::size_t b = 0; b < n; ++b) {
    // The parsed index replaces the built one, so the questions and the edit below run on what
    // came back from disk.
    indexes[b] = parse_term_index(read_file(work / (books.keys[b] + ".index")));
  }
  const double read = seconds_since(read_started);
  std::size_t memory = 0;
  for (const auto& i : indexes) {
    // An estimate from element counts times their bytes, plus the postings; spare capacity and the
    // passages' own text are not in it.
    memory += i.digests.size() * 8 + i.words.size() * 4 + i.terms.size() * 16 + i.postings.size();
  }
  std::printf(
      "own index: built and written in %.1f s (%.2f x FTS5), %.1f MB on disk (%.2f x FTS5), read "
      "back in %.2f s, %.1f MB in memory\n",
      build, build / fts_build, bytes / 1e6,
      static_cast<double>(bytes) / static_cast<double>(fts_bytes), read, memory / 1e6);
  std::vector<double> all, one;
  for (const char* question : QUESTIONS) {
    all.push_back(median_ms(9, [&] {
      // The question is read once per round, inside the timing, and shared by all the books.
      const OfflineAsk ask = offline_ask(question);
      for (std::size_t b = 0; b < n; ++b) {
        best_offline_passages(indexes[b], books.passages[b], ask, 2);
      }
    }));
    one.push_back(median_ms(9, [&] {
      best_offline_passages(indexes[gemara], books.passages[gemara], offline_ask(question), 3);
    }));
  }
  std::printf("  all books, each question:");
  for (const double x : all) std::printf(" %.1f", x);
  std::printf(" ms\n  gemara alone:");
  for (const double x : one) std::printf(" %.1f", x);
  std::printf(" ms\n");
  // An edit of one passage of the largest book.
  std::vector<std::string_view> edited = books.passages[gemara].items;
  const std::string changed = std::string(edited[edited.size() / 2]) + " ועוד מילה";
  // edited holds views, so this entry points into changed, which has to outlive every later use of
  // edited. The other entries still point into the book's own text.
  edited[edited.size() / 2] = changed;
  const auto update_started = std::chrono::steady_clock::now();
  const TermIndex updated = updated_term_index(indexes[gemara], edited, passage_digests(edited));
  const std::string file = term_index_file(updated);
  // The update's time covers the digests, the new index and its bytes in memory, but no disk
  // write. The fresh build it is compared with comes after the clock is read.
  const double update = seconds_since(update_started);
  const bool same = file == term_index_file(build_term_index(edited));
  std::printf("  one passage of the gemara edited: index updated in %.2f s, %s a fresh build\n",
              update, same ? "byte for byte" : "NOT EQUAL TO");
}

// The program itself, offline on the tree (a copy of its texts): its first run until the port
// opens, with its peak memory, then three warm starts with their resident memory, and the five
// questions asked over HTTP.
void measure_program(const char* name, const std::string& program, const fs::path& tree,
                     std::size_t text_bytes, double fts_build) {
  MekorotRun run;
  for (const auto& b : full_size_books()) {
    for (const char* ending : {".txt", ".refs"}) {
      // Only the texts and their references are copied, so the first start finds none of the index
      // files already lying in the tree.
      fs::copy_file(tree / (b.key + ending), run.work / (b.key + ending));
    }
  }
  run.key = "";
  // All four starts share run.work: start 0 meets bare texts, and starts 1 to 3 find whatever the
  // first one wrote there.
  for (int start = 0; start < 4; ++start) {
    const auto started = std::chrono::steady_clock::now();
    run.start({}, program);
    if (!run.wait_listening(std::chrono::minutes(30))) {
      std::printf("%s did not start: %s\n", name, run.err().c_str());
      return;
    }
    const double ready = seconds_since(started);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double resident = static_cast<double>(resident_kib(run.process->pid)) / 1e3;
    const double peak = static_cast<double>(peak_resident_kib(run.process->pid)) / 1e3;
    if (start == 0) {
      std::size_t written = 0;
      for (const auto& e : fs::directory_iterator(run.work.path)) {
        const std::string file = e.path().filename();
        // Whatever is not a text or a reference file counts as written by the program, including
        // the contents of subdirectories.
        if (!file.ends_with(".txt") && !file.ends_with(".refs")) written += size_on_disk(e.path());
      }
      std::printf(
          "%s, first run: port open after %.1f s (%.2f x FTS5's build), %.1f MB written beside "
          "the texts, peak resident %.0f MB, resident %.0f MB 3 s later (goal: 200 MB + %.0f MB "
          "of text)\n",
          name, ready, ready / fts_build, written / 1e6, peak, resident, text_bytes / 1e6);
    } else {
      std::printf(
          "%s, warm start %d: port open after %.2f s, resident %.0f MB 3 s later (goal: "
          "200 MB + %.0f MB of text)\n",
          name, start, ready, resident, text_bytes / 1e6);
    }
    if (start == 3) {
      const auto client = ask_client();
      std::vector<double> all, one;
      for (const char* question : QUESTIONS) {
        // The JSON object is left open so that each request can end it: "}" asks all books, while
        // the other ending first adds the book's key.
        const std::string q = std::string("{\"question\": \"") + question + "\"";
        all.push_back(median_ms(9, [&] { ask_once(*client, q + "}"); }));
        one.push_back(median_ms(9, [&] { ask_once(*client, q + ", \"book\": \"gemara\"}"); }));
      }
      std::printf("%s over HTTP, all books:", name);
      for (const double x : all) std::printf(" %.1f", x);
      std::printf(" ms; gemara alone:");
      for (const double x : one) std::printf(" %.1f", x);
      std::printf(" ms\n");
    }
    // Each start must end before the next, which listens on the same port.
    run.process->stop();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path samples = fs::path(MEKOROT_SHARED_DIR) / "corpus";
  if (!fs::exists(samples / "gemara.txt")) {
    std::printf("skipped: no shared corpus at %s\n", samples.c_str());
    return 0;
  }
  // Line buffering shows each result as soon as its line is done, even when the output goes to a
  // file or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const double scale = argc > 1 ? std::stod(argv[1]) : 1.0;
  TempDir work;
  const auto made = std::chrono::steady_clock::now();
  const std::size_t text_bytes = make_full_size_tree(work.path, samples, scale);
  Books books;
  std::size_t passages = 0;
  for (const auto& b : full_size_books()) {
    books.keys.push_back(b.key);
    books.passages.push_back(load_corpus((work / (b.key + ".txt")).string()));
    passages += books.passages.back().size();
  }
  std::printf("tree: %zu passages, %.1f MB of text, made in %.1f s\n", passages, text_bytes / 1e6,
              seconds_since(made));
  const std::size_t n = books.keys.size();
  // The gemara's position in full_size_books(); it has to follow any change of that order.
  const std::size_t gemara = 3;

  // FTS5
  const auto fts_started = std::chrono::steady_clock::now();
  on_two_threads(
      n, [&](std::size_t b) { build_fts5(work / (books.keys[b] + ".fts5"), books.passages[b]); });
  const double fts_build = seconds_since(fts_started);
  std::size_t fts_bytes = 0;
  Fts5Books fts;
  for (std::size_t b = 0; b < n; ++b) {
    const fs::path file = work / (books.keys[b] + ".fts5");
    fts_bytes += size_on_disk(file);
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* q = nullptr;
    // Prepared once per book, so the timings below leave out SQL parsing. FTS5's rank is its BM25
    // score, and ascending order puts the best first.
    check(sqlite3_prepare_v2(db, "SELECT rowid FROM p WHERE p MATCH ? ORDER BY rank LIMIT ?", -1,
                             &q, nullptr),
          db, "prepare");
    fts.dbs.push_back(db);
    fts.queries.push_back(q);
  }
  std::vector<double> fts_all, fts_one;
  for (const char* question : QUESTIONS) {
    const std::string match = fts5_match(question);
    // Two passages a book for all books and three for one book: the other indexes are asked for
    // the same numbers, to keep the rows comparable.
    fts_all.push_back(median_ms(9, [&] {
      for (std::size_t b = 0; b < n; ++b) fts5_best(fts.queries[b], match, 2);
    }));
    fts_one.push_back(median_ms(9, [&] { fts5_best(fts.queries[gemara], match, 3); }));
  }
  auto print_times = [](const char* what, const std::vector<double>& t) {
    std::printf("  %s:", what);
    for (const double x : t) std::printf(" %.1f", x);
    std::printf(" ms\n");
  };
  std::printf("FTS5: built in %.1f s, %.1f MB on disk\n", fts_build, fts_bytes / 1e6);
  print_times("all books, each question", fts_all);
  print_times("gemara alone", fts_one);

  measure_own_index(books, work.path, fts_build, fts_bytes, gemara);
  measure_program("mekorot", MEKOROT_BIN, work.path, text_bytes, fts_build);
  if (const char* baseline = std::getenv("MEKOROT_BASELINE_BIN")) {
    measure_program("baseline", baseline, work.path, text_bytes, fts_build);
  }
  // The variable's presence is what counts; even an empty value skips the Xapian part.
  if (std::getenv("BENCH_NO_XAPIAN")) return 0;
  for (const TermChoice choice :
       {TermChoice{"spelling forms, positions", false, true},
        TermChoice{"spelling forms, no positions", false, false},
        TermChoice{"spelling forms and 3-grams, positions", true, true}}) {
    const auto started = std::chrono::steady_clock::now();
    on_two_threads(n, [&](std::size_t b) {
      build_xapian(work / (books.keys[b] + ".xapian"), books.passages[b], choice);
    });
    const double build = seconds_since(started);
    std::size_t bytes = 0;
    std::vector<Xapian::Database> dbs;
    for (std::size_t b = 0; b < n; ++b) {
      bytes += size_on_disk(work / (books.keys[b] + ".xapian"));
      dbs.emplace_back((work / (books.keys[b] + ".xapian")).string());
    }
    std::vector<double> all, one;
    for (const char* question : QUESTIONS) {
      // As for the program's own index, reading the question and building the query are inside the
      // timing.
      all.push_back(median_ms(9, [&] {
        const OfflineAsk ask = offline_ask(question);
        const Xapian::Query q = xapian_query(ask.question, choice.trigrams);
        for (std::size_t b = 0; b < n; ++b) xapian_best(dbs[b], q, ask, books.passages[b], 2);
      }));
      one.push_back(median_ms(9, [&] {
        const OfflineAsk ask = offline_ask(question);
        const Xapian::Query q = xapian_query(ask.question, choice.trigrams);
        xapian_best(dbs[gemara], q, ask, books.passages[gemara], 3);
      }));
    }
    std::printf("Xapian, %s: built in %.1f s (%.2f x FTS5), %.1f MB on disk (%.2f x FTS5)\n",
                choice.name, build, build / fts_build, bytes / 1e6,
                static_cast<double>(bytes) / static_cast<double>(fts_bytes));
    print_times("all books, each question", all);
    print_times("gemara alone", one);
    // The next choice uses the same directory names, and this keeps the databases of just one
    // choice on disk at a time.
    for (std::size_t b = 0; b < n; ++b) fs::remove_all(work / (books.keys[b] + ".xapian"));
  }
  return 0;
}
