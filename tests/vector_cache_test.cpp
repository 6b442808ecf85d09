#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/cache_warm_up.hpp"
#include "app/embedders.hpp"
#include "app/library.hpp"
#include "app/vector_cache.hpp"
#include "corpus/npy.hpp"
#include "corpus/partial_cache.hpp"
#include "corpus/passage_digests.hpp"
#include "retrieval/compact_rows.hpp"
#include "retrieval/ranking.hpp"
#include "support/as_nobody.hpp"
#include "support/embed_stand_in.hpp"
#include "support/failing_allocations.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr std::size_t WIDTH = 4;

// Runs each test in a folder of its own, as the program runs in the corpus folder.
struct VectorCache : testing::Test {
  TempDir dir;
  std::filesystem::path previous = std::filesystem::current_path();
  std::vector<std::string> texts;
  std::vector<std::string> embedded;  // texts the embedder was asked for
  int fail_after_batches = -1;        // the embedder throws after this many batches
  std::size_t made_width = WIDTH;     // the width the embedder makes

  void SetUp() override { std::filesystem::current_path(dir.path); }
  void TearDown() override { std::filesystem::current_path(previous); }

  PassageList passages(std::size_t n, const std::string& prefix = "קטע ") {
    texts.clear();
    for (std::size_t i = 0; i < n; ++i) texts.push_back(prefix + std::to_string(i));
    return list_of_texts();
  }

  // The passages as texts now holds them (after a test edits it).
  PassageList list_of_texts() const {
    PassageList list;
    for (const auto& t : texts) list.items.emplace_back(t);
    return list;
  }

  DocumentEmbedder embedder() {
    return DocumentEmbedder{
        ".npy", [this](DocumentJob& job) {
          job.batch_done.resize(batch_count(job.texts.size()));
          int batches = 0;
          for (std::size_t b = 0; b < job.batch_done.size(); ++b) {
            if (job.batch_done[b]) continue;
            if (batches++ == fail_after_batches) {
              throw std::runtime_error("service gone");
            }
            const std::size_t first = b * MAX_TEXTS_PER_REQUEST;
            const std::size_t n = std::min(MAX_TEXTS_PER_REQUEST, job.texts.size() - first);
            std::vector<double> rows;
            for (std::size_t i = first; i < first + n; ++i) {
              embedded.emplace_back(job.texts[i]);
              const auto v = stand_in_vector(std::string(job.texts[i]), made_width);
              rows.insert(rows.end(), v.begin(), v.end());
            }
            job.sink(first, rows, made_width);
          }
        }};
  }

  Matrix load(const std::string& book, const PassageList& list, std::string* out = nullptr,
              std::string* err = nullptr) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Matrix m;
    try {
      m = load_or_create_embeddings(book, list, embedder());
    } catch (...) {
      const std::string o = testing::internal::GetCapturedStdout();
      const std::string e = testing::internal::GetCapturedStderr();
      if (out) *out = o;
      if (err) *err = e;
      throw;
    }
    const std::string o = testing::internal::GetCapturedStdout();
    const std::string e = testing::internal::GetCapturedStderr();
    if (out) *out = o;
    if (err) *err = e;
    return m;
  }

  void expect_rows_match(const Matrix& m, std::size_t width = WIDTH) {
    ASSERT_EQ(m.rows, texts.size());
    ASSERT_EQ(m.width, width);
    std::vector<double> buffer;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const double* row = read_rows(m, i, 1, buffer);
      ASSERT_EQ(std::vector<double>(row, row + width), stand_in_vector(texts[i], width))
          << "row " << i;
    }
  }

  // A cache as an earlier version wrote it, without digests: the vectors of these texts.
  static void write_cache_of(const std::string& file, const std::vector<std::string>& of) {
    std::vector<double> data;
    for (const auto& text : of) {
      const auto v = stand_in_vector(text, WIDTH);
      data.insert(data.end(), v.begin(), v.end());
    }
    write_npy(file, rows_in_memory(of.size(), WIDTH, data.data()));
  }
};

// While alive, every allocation of at least bytes fails, as with too little memory.
struct AllocationsCappedAt {
  explicit AllocationsCappedAt(std::size_t bytes) { failing_allocations_from = bytes; }
  ~AllocationsCappedAt() { failing_allocations_from = SIZE_MAX; }
};

TEST_F(VectorCache, FirstRunEmbedsAndSavesLaterRunsRead) {
  const PassageList list = passages(200);
  std::string out;
  expect_rows_match(load("rashi", list, &out));
  EXPECT_EQ(
      out, "⚙️ מייצר embeddings חדשים עבור rashi...\n💾 נשמר: rashi.npy\n");
  EXPECT_EQ(embedded.size(), 200u);
  EXPECT_FALSE(std::filesystem::exists("rashi.npy.partial"));

  embedded.clear();
  expect_rows_match(load("rashi", list, &out));
  EXPECT_EQ(out, "📂 טוען מהזיכרון: rashi.npy\n");
  EXPECT_TRUE(embedded.empty());
}

TEST_F(VectorCache, EmptyBookGetsNoFileNoLineNoRequest) {
  std::string out;
  const Matrix m = load("tosafot", passages(0), &out);
  EXPECT_EQ(m.rows, 0u);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(embedded.empty());
  EXPECT_FALSE(std::filesystem::exists("tosafot.npy"));
}

TEST_F(VectorCache, StoredMatrixIsUsedAsItIsWithAWarningWhenCountsDiffer) {
  load("rambam", passages(10));
  std::string out, err;
  const Matrix m = load("rambam", passages(0), &out, &err);  // corpus now missing
  EXPECT_EQ(m.rows, 10u);
  EXPECT_EQ(out, "📂 טוען מהזיכרון: rambam.npy\n");
  EXPECT_NE(err.find("rambam.npy holds 10 vectors but rambam has 0 passages"), std::string::npos)
      << err;
  EXPECT_NE(err.find("delete rambam.npy to rebuild it"), std::string::npos) << err;
}

TEST_F(VectorCache, InterruptedRunResumesWithOnlyWhatIsMissing) {
  const PassageList list = passages(96 * 5 + 10);  // six batches
  fail_after_batches = 3;
  EXPECT_THROW(load("gemara", list), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists("gemara.npy"));
  EXPECT_TRUE(std::filesystem::exists("gemara.npy.partial"));
  EXPECT_EQ(embedded.size(), 3 * 96u);

  embedded.clear();
  fail_after_batches = -1;
  std::string out;
  expect_rows_match(load("gemara", list, &out));
  EXPECT_EQ(embedded.size(), 2 * 96u + 10);
  EXPECT_EQ(embedded.front(), texts[3 * 96]);
  EXPECT_EQ(
      out,
      "⚙️ מייצר embeddings חדשים עבור gemara...\n💾 נשמר: gemara.npy\n");
  EXPECT_FALSE(std::filesystem::exists("gemara.npy.partial"));
  // The finished file is a plain NPY file.
  EXPECT_EQ(read_npy("gemara.npy").rows, list.size());
}

TEST_F(VectorCache, PartialFileOfOtherPassagesIsDiscarded) {
  fail_after_batches = 1;
  EXPECT_THROW(load("rashi", passages(300)), std::runtime_error);
  embedded.clear();
  fail_after_batches = -1;
  const PassageList changed = passages(300, "קטע אחר ");
  std::string err;
  expect_rows_match(load("rashi", changed, nullptr, &err));
  EXPECT_NE(err.find("discarding rashi.npy.partial: it was made from other passages"),
            std::string::npos)
      << err;
  EXPECT_EQ(embedded.size(), 300u);
}

TEST_F(VectorCache, DamagedBatchInPartialFileIsEmbeddedAgain) {
  const PassageList list = passages(96 * 3);
  fail_after_batches = 2;
  EXPECT_THROW(load("rashi", list), std::runtime_error);
  {  // damage the second batch's rows, as a crash cutting its write short would
    std::fstream f("rashi.npy.partial", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(
        static_cast<std::streamoff>(npy_header(list.size(), WIDTH).size() + 96 * WIDTH * 8 + 5));
    f.put('\x7f');
  }
  embedded.clear();
  fail_after_batches = -1;
  expect_rows_match(load("rashi", list));
  EXPECT_EQ(embedded.size(), 2 * 96u);
  EXPECT_EQ(embedded.front(), texts[96]);
}

TEST_F(VectorCache, AnEditedBookEmbedsOnlyItsNewAndChangedPassages) {
  load("rashi", passages(200));
  texts.insert(texts.begin(), "קטע חדש בראש הספר");  // every later passage moves down by one
  texts[101] = "קטע שנערך";                          // same count of passages, other text
  embedded.clear();
  std::string out, err;
  expect_rows_match(load("rashi", list_of_texts(), &out, &err));
  EXPECT_EQ(embedded, (std::vector<std::string>{"קטע חדש בראש הספר", "קטע שנערך"}));
  EXPECT_NE(err.find("rashi.npy was made from other passages: 2 of 201 passages of rashi are new "
                     "or changed; embedding only those"),
            std::string::npos)
      << err;
  EXPECT_EQ(
      out,
      "📂 טוען מהזיכרון: rashi.npy\n⚙️ מייצר embeddings חדשים עבור "
      "rashi...\n💾 "
      "נשמר: "
      "rashi.npy\n");
  EXPECT_FALSE(std::filesystem::exists("rashi.npy.partial") ||
               std::filesystem::exists("rashi.npy.new"));
  // Passages only removed or moved need no request at all; then the cache is current.
  texts.erase(texts.begin() + 5);
  std::swap(texts[0], texts[1]);
  embedded.clear();
  expect_rows_match(load("rashi", list_of_texts()));
  EXPECT_TRUE(embedded.empty());
  expect_rows_match(load("rashi", list_of_texts(), &out, &err));
  EXPECT_EQ(out, "📂 טוען מהזיכרון: rashi.npy\n");
  EXPECT_EQ(err, "");
}

// A damaged digests file cannot say which row is which passage: taken as a cache of an earlier
// version (kept no digests), its rows would go to other passages after an edit that keeps the
// count. It is named, and the cache made again; so are digests beside another version of their
// cache (one put back from a copy of another state of the folder).
TEST_F(VectorCache, ADamagedDigestsFileIsNamedAndTheCacheMadeAgain) {
  load("rashi", passages(30, "אחר "));
  const std::string of_another_version = read_file("rashi.npy.digests");
  struct Damage {
    const char* name;
    std::function<std::string(std::string)> damage;
    const char* said;  // of the digests file
  };
  const std::vector<Damage> damages = {
      {"cut short", [](std::string bytes) { return bytes.substr(0, 20); }, "is damaged"},
      {"zeroed", [](std::string bytes) { return std::string(bytes.size(), '\0'); }, "is damaged"},
      {"random",
       [](std::string bytes) {
         std::mt19937 rng(7);
         for (char& c : bytes) c = static_cast<char>(rng());
         return bytes;
       },
       "is damaged"},
      // Of the cache of other passages made above.
      {"of another version of the cache", [&](std::string) { return of_another_version; },
       "describes another version of rashi.npy"},
  };
  for (const auto& [name, damage, said] : damages) {
    SCOPED_TRACE(name);
    std::filesystem::remove("rashi.npy");
    load("rashi", passages(30));
    write_file("rashi.npy.digests", damage(read_file("rashi.npy.digests")));
    std::swap(texts[0], texts[1]);  // the same count of passages
    std::string err;
    expect_rows_match(load("rashi", list_of_texts(), nullptr, &err));
    EXPECT_NE(err.find("rashi.npy.digests " + std::string(said) +
                       ", so the rows of rashi.npy cannot be matched to passages; rebuilding it"),
              std::string::npos)
        << err;
    expect_rows_match(load("rashi", list_of_texts(), nullptr, &err));
    EXPECT_EQ(err, "");
  }
}

// A cache's side files damaged at random between two starts (cut short, overwritten in part with
// random bytes or zeros, removed; a partial file left beside it), with or without an edit of the
// book that keeps its count: the next start serves the rows of the book's passages, or stops
// with a message; never rows of other passages.
TEST_F(VectorCache, SideFilesDamagedAtRandomNeverMisplaceARow) {
  std::mt19937 rng(20261217);
  auto below = [&rng](std::size_t n) { return n == 0 ? 0 : std::size_t(rng()) % n; };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const char* f : {"rashi.npy", "rashi.npy.digests", "rashi.npy.partial"}) {
      std::filesystem::remove(f);
    }
    load("rashi", passages(150));
    const std::string side = below(3) == 0 ? "rashi.npy.partial" : "rashi.npy.digests";
    std::string bytes = side == "rashi.npy.partial" ? read_file("rashi.npy") : read_file(side);
    const std::size_t damage = below(4);
    SCOPED_TRACE(side + " damage " + std::to_string(damage) + " to " +
                 std::to_string(bytes.size()));
    switch (damage) {
      case 0:
        bytes.resize(below(bytes.size()));
        break;
      case 1:
        for (std::size_t i = below(bytes.size()), n = 1 + below(64); n-- && i < bytes.size();)
          bytes[i++] = static_cast<char>(rng());
        break;
      case 2:
        std::fill(bytes.begin() + below(bytes.size()), bytes.end(), '\0');
        break;
      default:
        bytes.clear();
    }
    if (bytes.empty()) {
      std::filesystem::remove(side);
    } else {
      write_file(side, bytes);
    }
    // A cache without digests is taken as made from the book's passages (caches of earlier
    // versions kept none): the book is edited only while they are there, whole or damaged.
    if (std::filesystem::exists("rashi.npy.digests")) {
      if (below(2) == 0) std::swap(texts[below(150)], texts[below(150)]);
      if (below(2) == 0) texts[below(150)] += " נערך";
    }
    std::string err;
    try {
      expect_rows_match(load("rashi", list_of_texts(), nullptr, &err));
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()), "");
    }
  }
}

TEST_F(VectorCache, AnInterruptedUpdateResumesWithWhatIsStillMissing) {
  load("gemara", passages(300));
  for (std::size_t i = 0; i < 150; ++i) texts[i] += " נערך";  // two batches of changed passages
  fail_after_batches = 1;
  embedded.clear();
  EXPECT_THROW(load("gemara", list_of_texts()), std::runtime_error);
  EXPECT_EQ(embedded.size(), 96u);
  EXPECT_TRUE(std::filesystem::exists("gemara.npy.partial"));
  fail_after_batches = -1;
  embedded.clear();
  expect_rows_match(load("gemara", list_of_texts()));
  EXPECT_EQ(embedded.size(), 150u - 96u);
  EXPECT_EQ(embedded.front(), texts[96]);
}

// A cache of an earlier version keeps no digests: one with a row for each passage is taken as made
// from them (that is how such caches are kept), but one whose count differs would give passages
// the vectors of others. It is named and made again, the old file staying until the new one is
// committed: a service failing halfway leaves it, and the next start resumes the remake.
TEST_F(VectorCache, ACacheWithoutDigestsIsKeptWhenItFitsAndElseMadeAgain) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(std::vector<std::string>)> cached;  // of the texts
    bool kept;
  };
  const std::vector<Case> cases{
      {"as many rows as passages", [](std::vector<std::string> t) { return t; }, true},
      {"fewer rows (a passage added at the front since)",
       [](std::vector<std::string> t) { return std::vector<std::string>(t.begin() + 1, t.end()); },
       false},
      {"more rows (a passage removed at the front since)",
       [](std::vector<std::string> t) {
         t.insert(t.begin(), "קטע שנמחק");
         return t;
       },
       false},
  };
  for (const auto& c : cases) {
    for (const bool service_fails_halfway : {false, true}) {
      if (c.kept && service_fails_halfway) continue;
      SCOPED_TRACE(std::string(c.name) + (service_fails_halfway ? ", the service failing" : ""));
      for (const char* f : {"rashi.npy", "rashi.npy.digests", "rashi.npy.partial"}) {
        std::filesystem::remove(f);
      }
      const PassageList list = passages(200);  // three batches
      write_cache_of("rashi.npy", c.cached(texts));
      const std::string old_cache = read_file("rashi.npy");
      const std::string rows = std::to_string(c.cached(texts).size());
      embedded.clear();
      std::string out, err;
      if (service_fails_halfway) {
        fail_after_batches = 1;
        EXPECT_THROW(load("rashi", list, &out, &err), std::runtime_error);
        fail_after_batches = -1;
        EXPECT_EQ(read_file("rashi.npy"), old_cache);
        EXPECT_FALSE(std::filesystem::exists("rashi.npy.digests"));
        embedded.clear();
      }
      expect_rows_match(load("rashi", list, &out, &err));
      if (c.kept) {
        EXPECT_EQ(out, "📂 טוען מהזיכרון: rashi.npy\n");
        EXPECT_EQ(err, "");
        EXPECT_TRUE(embedded.empty());
        EXPECT_EQ(read_file("rashi.npy"), old_cache);
        continue;
      }
      EXPECT_NE(err.find("rashi.npy holds " + rows +
                         " vectors but rashi has 200 passages, and no "
                         "digests say which vector is whose, so it is not used; rebuilding it, "
                         "which costs the service calls of the whole book (200 passages)"),
                std::string::npos)
          << err;
      EXPECT_EQ(
          out,
          "📂 טוען מהזיכרון: rashi.npy\n⚙️ מייצר embeddings חדשים "
          "עבור rashi...\n💾 נשמר: rashi.npy\n");
      EXPECT_EQ(embedded.size(), service_fails_halfway ? 200u - 96u : 200u);
      EXPECT_FALSE(std::filesystem::exists("rashi.npy.partial"));
      embedded.clear();
      expect_rows_match(load("rashi", list, &out, &err));  // the new cache, with its digests
      EXPECT_EQ(err, "");
      EXPECT_TRUE(embedded.empty());
    }
  }
}

// An edit of one passage keeps the other rows of a large cache by streaming them from the old file
// into the new a few hundred at a time: no allocation while it runs comes near the matrix (here
// 12 MB; the Gemara's is over a gigabyte), and the file is the one a first run makes, byte for
// byte.
TEST_F(VectorCache, AnUpdateHoldsAFewBatchesOfRowsNotTheMatrix) {
  const std::size_t width = 512;
  made_width = width;
  load("gemara", passages(3000));
  texts.insert(texts.begin(), "קטע חדש בראש הספר");  // every row moves down by one
  texts[1500] += " נערך";
  embedded.clear();
  {
    const AllocationsCappedAt cap(4 * MAX_TEXTS_PER_REQUEST * width * sizeof(double));
    expect_rows_match(load("gemara", list_of_texts()), width);
  }
  EXPECT_EQ(embedded.size(), 2u);
  const std::string updated = read_file("gemara.npy");
  for (const char* f : {"gemara.npy", "gemara.npy.digests"}) std::filesystem::remove(f);
  load("gemara", list_of_texts());
  EXPECT_TRUE(read_file("gemara.npy") == updated) << "an update's file differs from a first run's";
}

TEST_F(VectorCache, APartialFileOfAnotherServiceWidthIsDiscarded) {
  made_width = 2;  // the service's vectors were 2 wide when the run was cut short
  fail_after_batches = 1;
  EXPECT_THROW(load("gemara", passages(300)), std::runtime_error);
  made_width = WIDTH;
  fail_after_batches = -1;
  embedded.clear();
  std::string err;
  expect_rows_match(load("gemara", passages(300), nullptr, &err));
  EXPECT_NE(err.find("discarding gemara.npy.partial: it holds vectors 2 wide and the service now "
                     "gives 4"),
            std::string::npos)
      << err;
  EXPECT_EQ(embedded.size(), 300u);  // the batch of the old width is asked for again
}

// The warm-up pass makes each book's compact copy from its open cache file, or withdraws one whose
// file changed on disk before it could: rewritten, or cut short. A file changed after the copy
// fails the searches that read a changed row, naming the file. A file replaced by another (as
// mekorot writes them) leaves the open one as it was: nothing changes until the next start.
TEST(WarmUp, MakesTheCompactCopyOrWithdrawsAChangedCache) {
  TempDir dir;
  const std::vector<double> values{1, 2, 3, 4, 5, 6, 7, 8}, others{8, 7, 6, 5, 4, 3, 2, 1};
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    bool fails;  // a file replaced by another leaves the open one as it was
  };
  const std::vector<Case> cases{
      {"unchanged", [](const std::string&) {}, false},
      {"replaced",
       [&others](const std::string& file) {
         write_npy(file + ".new", rows_in_memory(2, 4, others.data()));
         std::filesystem::rename(file + ".new", file);
       },
       false},
      {"overwritten in place",
       [](const std::string& file) {
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(-8, std::ios::end);
         f.write("\x01\x01\x01\x01\x01\x01\x01\x01", 8);
       },
       true},
      {"cut short", [](const std::string& file) { std::filesystem::resize_file(file, 0); }, true},
  };
  const std::vector<double> q{1, 1, 1, 1};
  for (const bool after_the_copy : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (after_the_copy ? ", after the copy" : ""));
      const std::string file = (dir / (std::string(c.name) + ".npy")).string();
      write_npy(file, rows_in_memory(2, 4, values.data()));
      BookLibrary library;
      library.all_embeddings.emplace_back("rashi", BookVectors(read_npy(file)));
      if (!after_the_copy) c.change(file);
      testing::internal::CaptureStderr();
      std::jthread warm_up = start_cache_warm_up(library);
      warm_up.join();
      const std::string err = testing::internal::GetCapturedStderr();
      const BookVectors& vectors = library.all_embeddings[0].second;
      if (!after_the_copy && c.fails) {
        EXPECT_NE(err.find(file + " changed on disk while mekorot was running"), std::string::npos)
            << err;
        EXPECT_THROW(vectors.current(), std::runtime_error);
        continue;
      }
      EXPECT_EQ(err, "");
      const auto compact = vectors.compact();
      ASSERT_NE(compact, nullptr);
      c.change(file);
      try {
        const TopK top = compact_top_rows(*compact, 2, q, 2).top;
        EXPECT_FALSE(c.fails) << "a changed row was scored";
        EXPECT_EQ(top.best[0].row, 1u);
        EXPECT_EQ(top.best[0].score, top_rows(*compact->exact, 2, q, 2).best[0].score);
      } catch (const std::runtime_error& e) {
        EXPECT_TRUE(c.fails) << e.what();
        EXPECT_NE(std::string(e.what()).find(file + " changed on disk while mekorot was running"),
                  std::string::npos)
            << e.what();
      }
    }
  }
}

// Before its compact copy is made, a book's search streams its cache file: one changed in place
// or cut short under the program fails the search, naming the file, on one thread or on many;
// one replaced by another file is still read as it was opened.
TEST(PlainScan, ACacheChangedOnDiskFailsTheSearchNamingIt) {
  TempDir dir;
  for (const std::size_t rows : {20ul, 3000ul}) {  // one thread; all the scan helpers
    const std::size_t width = 1024;
    std::vector<double> values(rows * width);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(static_cast<double>(i));
    const std::vector<double> q(values.begin() + 7 * width, values.begin() + 8 * width);
    for (const char* change : {"replaced", "overwritten in place", "cut short"}) {
      SCOPED_TRACE(std::string(change) + ", " + std::to_string(rows) + " rows");
      const std::string file = (dir / "rashi.npy").string();
      write_npy(file, rows_in_memory(rows, width, values.data()));
      const Matrix m = read_npy(file);
      ASSERT_EQ(top_rows(m, rows, q, 1).best[0].row, 7u);
      if (std::string(change) == "replaced") {
        write_npy(file + ".new", rows_in_memory(rows / 2, width, values.data()));
        std::filesystem::rename(file + ".new", file);
        EXPECT_EQ(top_rows(m, rows, q, 1).best[0].row, 7u);
        continue;
      }
      if (std::string(change) == "cut short") {
        std::filesystem::resize_file(file, 4096);
      } else {
        std::vector<double> others(values.rbegin(), values.rend());
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(npy_header(rows, width).size()));
        f.write(reinterpret_cast<const char*>(others.data()),
                static_cast<std::streamsize>(others.size() * sizeof(double)));
      }
      try {
        top_rows(m, rows, q, 1);
        ADD_FAILURE() << "answered from a changed file";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(file + " changed on disk while mekorot was running"),
                  std::string::npos)
            << e.what();
      }
    }
  }
}

// Too little memory for a compact copy leaves the book to the plain scan, with a line; the
// program goes on. Allocations of a block this large or more fail while the pass runs.
TEST(WarmUp, TooLittleMemoryForACopyLeavesTheBookToThePlainScan) {
  TempDir dir;
  const std::size_t rows = 100'000;
  std::vector<double> values(rows * 4);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i % 7) - 3;
  const std::string file = (dir / "rashi.npy").string();
  write_npy(file, rows_in_memory(rows, 4, values.data()));
  BookLibrary library;
  library.cache_suffix = ".npy";
  library.all_embeddings.emplace_back("rashi", BookVectors(read_npy(file)));
  testing::internal::CaptureStderr();
  failing_allocations_from = 512u << 10;
  start_cache_warm_up(library).join();
  failing_allocations_from = SIZE_MAX;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "mekorot: not enough memory for the compact copy of rashi's vectors; its searches "
            "read rashi.npy in full\n");
  const BookVectors& vectors = library.all_embeddings[0].second;
  EXPECT_EQ(vectors.compact(), nullptr);
  const std::vector<double> q{-3, -2, -1, 0};  // row 0
  EXPECT_DOUBLE_EQ(top_rows(*vectors.current(), rows, q, 1).best[0].score, 1.0);
}

TEST(PartialCache, FinishingWithABatchMissingFailsNamingTheFile) {
  TempDir dir;
  const std::string path = (dir / "rambam.npy.partial").string();
  std::vector<std::string> texts(100, "קטע");
  std::vector<std::string_view> views(texts.begin(), texts.end());
  PartialCache partial = create_partial(path, views, 2, MAX_TEXTS_PER_REQUEST);
  store_batch(partial, 0, std::vector<double>(96 * 2, 0.5));
  try {
    finish_partial(partial);
    ADD_FAILURE() << "finished with a batch missing";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("rambam.npy.partial: 1 of 2 batches are missing"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(resume_partial(path, views, MAX_TEXTS_PER_REQUEST, 2)->batch_hashes[0] != 0, true);
}

TEST_F(VectorCache, DamagedCacheOrUnwritableFolderFailsClearly) {
  write_file(dir / "shulchan_aruch.npy", "not numpy");
  EXPECT_THROW(load("shulchan_aruch", passages(3)), std::runtime_error);
  std::filesystem::remove(dir / "shulchan_aruch.npy");
  std::filesystem::create_directory(dir / "shulchan_aruch.npy");
  try {
    load("shulchan_aruch", passages(3));
    ADD_FAILURE() << "a folder was taken for a cache";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("delete it to rebuild it"), std::string::npos) << e.what();
  }
  std::filesystem::create_directory(dir / "locked");
  ::chmod((dir / "locked").c_str(), 0555);
  std::filesystem::current_path(dir / "locked");
  const AsNobody nobody(dir.path);  // root writes anywhere
  std::string err;
  try {
    load("rashi", passages(3), nullptr, &err);
    ADD_FAILURE() << "embedded into a folder it cannot write";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("the folder must be writable"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists("rashi.npy"));
}

}  // namespace
