// Makes the seeds of the targets that read the program's own files, with the program's writers:
// a few small files of each and a few damaged ones. After a change of one of those formats:
//   build-fuzz/tests/fuzz/fuzz_seeds tests/fuzz/seeds
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/file_io.hpp"
#include "corpus/passage_digests.hpp"
#include "corpus/passage_links.hpp"
#include "corpus/passage_refs.hpp"
#include "fixed_cache.hpp"
#include "retrieval/compact_file.hpp"
#include "retrieval/compact_rows.hpp"
#include "retrieval/term_index.hpp"
#include "scratch_file.hpp"

namespace fs = std::filesystem;

namespace {

struct Seeds {
  fs::path folder;

  // The file whole, cut short, and with a byte changed at `flip` (from its end).
  void write(const std::string& name, const std::string& bytes, std::size_t flip) const {
    fs::create_directories(folder);
    write_scratch((folder / name).string(), bytes);
    write_scratch((folder / (name + ".cut")).string(), bytes.substr(0, bytes.size() * 2 / 3));
    std::string flipped = bytes;
    if (flip <= flipped.size() && flip > 0) flipped[flipped.size() - flip] ^= 0x21;
    write_scratch((folder / (name + ".flipped")).string(), flipped);
  }
};

void term_index_seeds(const Seeds& seeds) {
  const std::vector<std::vector<std::string_view>> books = {
      {},
      {"בראשית ברא אלהים"},
      {"מאימתי קורין את שמע בערבית", "משעה שהכהנים נכנסין לאכול בתרומתן",
       "עד סוף האשמורה הראשונה דברי רבי אליעזר", "וחכמים אומרים עד חצות חצות חצות"},
  };
  for (std::size_t b = 0; b < books.size(); ++b) {
    seeds.write("book" + std::to_string(b) + ".index", term_index_file(build_term_index(books[b])),
                3);
  }
}

void digests_seeds(const Seeds& seeds) {
  const std::vector<std::string_view> book = {"א", "ב", "ג"};
  const std::vector<std::uint64_t> digests = passage_digests(book);
  const std::string path = scratch_path("book.npy.digests");
  write_digests(path, digests, CacheIdentity{4096, 1700000000, 123456789, 0x1234});
  seeds.write("second-format", read_whole_file(path + ".tmp"), 5);
  // The first format, which named no cache.
  std::string first = "MKDIGST1";
  const std::uint64_t count = digests.size();
  first.append(reinterpret_cast<const char*>(&count), 8);
  first.append(reinterpret_cast<const char*>(digests.data()), count * 8);
  seeds.write("first-format", first, 5);
}

void compact_seeds(const Seeds& seeds) {
  const std::string cache = scratch_path("book.npy");
  write_fixed_cache(cache);
  write_compact_file(*make_compact_rows(std::make_shared<const Matrix>(read_npy(cache))));
  // Damaged in the row numbers of the rows left to the exact scan.
  seeds.write("copy", read_whole_file(cache + ".compact"), 9);
}

void places_seeds(const Seeds& seeds) {
  const std::vector<std::string_view> book = {"מאימתי קורין", "משעה שהכהנים", "לאכול בתרומתן"};
  const std::string places =
      "Berakhot 2a:1\tברכות ב׳ ע״א:א׳\nBerakhot 2a:2\tברכות ב׳ ע״א:ב׳\n"
      "Berakhot 2a:3\tברכות ב׳ ע״א:ג׳\n";
  seeds.write("imported.refs", places_header(places_text_digest(book)) + places, 4);
  seeds.write("by-hand.refs", places, 20);
}

// By hand, as mekorot-import writes them: the reader's books (fuzz_links.cpp) of 2 to 5 passages.
void links_seeds(const Seeds& seeds) {
  const std::vector<std::string_view> sa = {"א", "ב", "ג"}, rambam = {"א", "ב", "ג", "ד"},
                                      gemara = {"א", "ב", "ג", "ד", "ה"};
  auto text_line = [](std::string_view book, std::span<const std::string_view> passages) {
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016llx",
                  static_cast<unsigned long long>(places_text_digest(passages)));
    return "#text " + std::string(book) + " " + digest + "\n";
  };
  const std::string texts = std::string(LINKS_HEADER) + "\n" + text_line("shulchan_aruch", sa) +
                            text_line("rambam", rambam) + text_line("gemara", gemara);
  seeds.write("links.tsv",
              texts +
                  "shulchan_aruch\t0\trambam\t3\t\n"
                  "shulchan_aruch\t2\tgemara\t4\tein mishpat / ner mitsvah\n"
                  "rambam\t1\tgemara\t0\tein mishpat / ner mitsvah\n"
                  "rambam\t1\tgemara\t4\treference\n",
              12);
  seeds.write("stale.tsv", texts + "rambam\t1\tgemara\t9\tx\n", 40);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEEDS-FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  term_index_seeds({folder / "fuzz_term_index"});
  digests_seeds({folder / "fuzz_digests"});
  compact_seeds({folder / "fuzz_compact_file"});
  places_seeds({folder / "fuzz_places"});
  links_seeds({folder / "fuzz_links"});
  return 0;
}
