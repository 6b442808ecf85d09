/*
 * Checks that a compact copy written beside a vector cache reads back unchanged, and that it is
 * refused once the copy or its cache has altered. The first two tests write random rows of 16
 * values to a .npy file, make the copy from the opened matrix, and open the cache again for each
 * read, so the copy is judged against what is on disk. The last test takes the same path through
 * the warm-up thread, where file times and digests tell a reused copy from a new one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/cache_warm_up.hpp"
#include "corpus/npy.hpp"
#include "retrieval/compact_file.hpp"
#include "retrieval/ranking.hpp"
#include "support/temp_dir.hpp"

namespace {

// n counts values, not rows, and must be at least 128, because the special rows sit at fixed
// places for a width of 16: the NaN at index 5 * 16 + 3 = 83, the zeros at 112 through 127.
std::vector<double> random_rows(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<double> v(n);
  for (auto& x : v) x = normal(rng);
  v[5 * 16 + 3] = std::nan("");  // row 5 holds a value that is not a number
  for (std::size_t j = 0; j < 16; ++j) v[7 * 16 + j] = 0;  // row 7 is all zeros
  return v;
}

std::shared_ptr<const Matrix> opened(const std::string& file) {
  return std::make_shared<const Matrix>(read_npy(file));
}

// Sets the file's modification time to that of another, as a restore or `cp -p` would.
void copy_mtime(const std::string& from, const std::string& to) {
  struct stat st {};
  ASSERT_EQ(::stat(from.c_str(), &st), 0);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
}

void flip_byte(const std::string& file, std::streamoff from_end) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(-from_end, std::ios::end);
  const char c = static_cast<char>(f.get() ^ 0x40);
  // Reading moved the position on by one, and a file stream needs a seek between a read and a
  // write. A from_end of 1 means the last byte.
  f.seekp(-from_end, std::ios::end);
  f.put(c);
}

TEST(CompactFile, ReadBackItGivesTheSameCopyAndAnswers) {
  TempDir dir;
  const std::string file = (dir / "rashi.npy").string();
  const std::vector<double> values = random_rows(300 * 16, 1);
  write_npy(file, rows_in_memory(300, 16, values.data()));
  const CompactRows made = make_compact_rows(opened(file)).value();
  write_compact_file(made);
  const std::optional<CompactRows> read = read_compact_file(opened(file));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(
      std::equal(made.values.begin(), made.values.end(), read->values.begin(), read->values.end()));
  EXPECT_EQ(made.scale, read->scale);
  EXPECT_EQ(made.error, read->error);
  EXPECT_EQ(made.digest, read->digest);
  // The zero row 7 is listed in exact_only beside the NaN row 5 but not in not_numbers, so the two
  // lists have to stay separate.
  EXPECT_EQ(read->exact_only, (std::vector<std::size_t>{5, 7}));
  EXPECT_EQ(read->not_numbers, std::vector<std::size_t>{5});
  std::mt19937_64 rng(2);
  std::normal_distribution<double> normal;
  for (int i = 0; i < 20; ++i) {
    std::vector<double> q(16);
    for (auto& x : q) x = normal(rng);
    // The reference is a scan of all 300 exact rows. Scores are compared by plain equality, so not
    // even a rounding difference passes.
    const TopK want = top_rows(*read->exact, 300, q, 3);
    const TopK got = compact_top_rows(*read, 300, q, 3).top;
    for (std::size_t r = 0; r < 3; ++r) {
      EXPECT_EQ(got.best[r].row, want.best[r].row);
      EXPECT_EQ(got.best[r].score, want.best[r].score);
    }
  }
}

// A copy that does not match its cache as it is now is never used.
// More rows than the 64 whose bytes the copy names, so that a change between them counts too.
TEST(CompactFile, ACopyThatDoesNotMatchItsCacheIsNotRead) {
  TempDir dir;
  constexpr std::size_t ROWS = 300;
  const std::vector<double> values = random_rows(ROWS * 16, 3), others = random_rows(ROWS * 16, 4);
  struct Case {
    const char* name;
    std::function<void(const std::string& cache, const std::string& copy)> change;
  };
  const std::vector<Case> cases{
      {"no copy",
       [](const std::string&, const std::string& copy) { std::filesystem::remove(copy); }},
      {"cache made again, same size and time",
       [&](const std::string& cache, const std::string&) {
         const std::string saved = cache + ".saved";
         std::filesystem::copy_file(cache, saved);
         write_npy(cache, rows_in_memory(ROWS, 16, others.data()));
         copy_mtime(saved, cache);  // as when written again within one tick of the file clock
       }},
      {"cache touched",
       [](const std::string& cache, const std::string&) {
         // The pause makes the new time differ from the one the cache was written with. The
         // contents stay as they were, so a changed time alone must rule the copy out.
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
         std::filesystem::last_write_time(cache, std::filesystem::file_time_type::clock::now());
       }},
      {"cache of another shape, same time",
       [&](const std::string& cache, const std::string&) {
         const std::string saved = cache + ".saved";
         std::filesystem::copy_file(cache, saved);
         write_npy(cache, rows_in_memory(32, 32, others.data()));
         copy_mtime(saved, cache);
       }},
      {"a row between the sampled ones rewritten in place, its time set back",
       [&](const std::string& cache, const std::string&) {
         const std::string saved = cache + ".saved";
         std::filesystem::copy_file(cache, saved);
         const auto size = std::filesystem::file_size(cache);
         std::fstream f(cache, std::ios::in | std::ios::out | std::ios::binary);
         // Counting back from the end avoids needing the header's length: the data takes 300 * 128
         // = 38400 bytes, and stepping back 299 * 128 = 38272 leaves the position 128 bytes into
         // it, where row 1 starts.
         f.seekp(static_cast<std::streamoff>(size - (ROWS - 1) * 16 * sizeof(double)));
         f.write(reinterpret_cast<const char*>(others.data()), 16 * sizeof(double));  // row 1
         // Closing flushes the write before the times are set; a flush after that would move the
         // modification time again.
         f.close();
         copy_mtime(saved, cache);
       }},
      {"copy cut short",
       [](const std::string&, const std::string& copy) {
         std::filesystem::resize_file(copy, std::filesystem::file_size(copy) - 1);
       }},
      {"copy with a byte changed",
       [](const std::string&, const std::string& copy) { flip_byte(copy, 2000); }},
      {"copy's header changed",
       [](const std::string&, const std::string& copy) {
         // Going size - 3 bytes back from the end lands on offset 3, the fourth byte, however long
         // the copy is.
         flip_byte(copy, static_cast<std::streamoff>(std::filesystem::file_size(copy)) - 3);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cache = (dir / (std::string(c.name) + ".npy")).string();
    write_npy(cache, rows_in_memory(ROWS, 16, values.data()));
    write_compact_file(make_compact_rows(opened(cache)).value());
    // The copy must be accepted before the change, or the refusal afterwards would prove nothing
    // about it.
    ASSERT_TRUE(read_compact_file(opened(cache)).has_value());
    c.change(cache, compact_file_path(*opened(cache)));
    EXPECT_FALSE(read_compact_file(opened(cache)).has_value());
  }
}

// The warm-up keeps the copy beside the cache and reads it at the next start instead of making
// it again; a cache changed since gets a new one.
TEST(CompactFile, TheWarmUpKeepsTheCopyAndReadsItBack) {
  TempDir dir;
  const std::string cache = (dir / "rashi.npy").string();
  const std::vector<double> values = random_rows(64 * 16, 5), others = random_rows(64 * 16, 6);
  write_npy(cache, rows_in_memory(64, 16, values.data()));
  // Each call stands for one start of the program, with a new library read from disk. The warm-up
  // thread is joined before the captured text is fetched, so its messages are complete.
  const auto start = [&] {
    BookLibrary library;
    library.all_embeddings.emplace_back("rashi", BookVectors(read_npy(cache)));
    testing::internal::CaptureStderr();
    start_cache_warm_up(library).join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("rashi holds values that are not numbers in rows 5;"), std::string::npos)
        << err;
    const auto compact = library.all_embeddings[0].second.compact();
    EXPECT_NE(compact, nullptr);
    return compact;
  };
  const std::string copy = cache + ".compact";
  const auto first = start();
  ASSERT_TRUE(std::filesystem::exists(copy));
  const auto made_at = std::filesystem::last_write_time(copy);
  // Without the pause, a copy written again at once could carry the same file time and pass for
  // the old one.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto second = start();
  EXPECT_EQ(std::filesystem::last_write_time(copy), made_at) << "the copy was made again";
  EXPECT_EQ(first->digest, second->digest);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<double> changed = others;
  changed[5 * 16 + 3] = std::nan("");
  write_npy(cache, rows_in_memory(64, 16, changed.data()));
  // The cache now holds other values, so the kept copy no longer fits and a new one must replace
  // it, with another file time and digest.
  const auto third = start();
  EXPECT_NE(std::filesystem::last_write_time(copy), made_at);
  EXPECT_NE(third->digest, first->digest);
}

}  // namespace
