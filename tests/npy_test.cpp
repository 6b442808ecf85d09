/*
 * Checks the NPY reader and writer from three sides: matrices written and read back, hand-built
 * files that must be accepted or refused with a useful message, and numpy as the judge. npy_file
 * assembles raw files without the program's own writer, so reader and writer cannot hide a mistake
 * they share. The numpy tests exchange files with a Python script through a temporary folder and
 * are skipped where numpy cannot be imported. A refusal is recognised by std::runtime_error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "corpus/npy.hpp"
#include "corpus/partial_cache.hpp"
#include "support/npy_in_memory.hpp"
#include "support/temp_dir.hpp"

namespace {

// Each element is its index times 0.25 less 3, which a double holds exactly at these sizes, so
// results can be compared bit for bit. The script in MatchesNumpyBothWays repeats the formula:
// change both together.
Matrix owned_matrix(std::size_t rows, std::size_t width) {
  auto data = std::make_shared<std::vector<double>>(rows * width);
  for (std::size_t i = 0; i < data->size(); ++i) (*data)[i] = static_cast<double>(i) * 0.25 - 3;
  return rows_in_memory(rows, width, data->data(), data);
}

// Low byte first: le_bytes(118, 2) is 76 00 in hex. n may be at most 4, since shifting a 32-bit
// value by 32 is undefined.
std::string le_bytes(std::uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// An NPY file from a header dict and a number of data doubles.
std::string npy_file(const std::string& dict, std::size_t doubles, int major = 1) {
  std::string header = dict;
  // Six magic bytes, two of version, then a header length of two bytes in version 1 and four in
  // later ones. Spaces and a line feed bring the start of the data to a multiple of 64: a
  // 59-character dict in version 1 needs 10 + 59 + 1 = 70, so it is padded to 128 and the stored
  // length is 118.
  const std::size_t prefix = major == 1 ? 10 : 12;
  while ((prefix + header.size() + 1) % 64) header += ' ';
  header += '\n';
  std::string file = std::string("\x93NUMPY") + static_cast<char>(major) + '\0' +
                     le_bytes(static_cast<std::uint32_t>(header.size()), major == 1 ? 2 : 4) +
                     header;
  file.append(doubles * 8, '\0');
  return file;
}

bool have_numpy() { return std::system("/usr/bin/python3 -c 'import numpy' 2>/dev/null") == 0; }

TEST(Npy, WritesAndReadsBack) {
  TempDir dir;
  for (const auto& [rows, width] :
       std::vector<std::pair<std::size_t, std::size_t>>{{0, 1024}, {1, 1}, {3, 1024}, {1000, 7}}) {
    const std::string path = (dir / "m.npy").string();
    const Matrix m = owned_matrix(rows, width);
    write_npy(path, m);
    EXPECT_EQ(npy_header(rows, width).size() % 64, 0u);
    const Matrix back = npy_in_memory(path);
    ASSERT_EQ(back.rows, rows);
    ASSERT_EQ(back.width, width);
    EXPECT_TRUE(std::equal(m.data, m.data + rows * width, back.data));
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  }
}

TEST(Npy, RejectsDamagedFilesNamingThemAndTheCure) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const std::string good = "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }";
  // The rest of a file is kept consistent so that the intended check answers: float32 gets 3
  // doubles because 24 bytes hold its six 4-byte items. The replace calls rely on version 1
  // offsets: 6 is the major version, 8 and 9 the header length, and the last byte before the data
  // is the line feed. In the shape overflow case 2^62 * 4 wraps to 0 in 64 bits, which would match
  // the empty data if the product went unchecked.
  const std::vector<Case> cases = {
      {"empty", "", "empty file"},
      {"bad magic", "\x93NUMPX" + npy_file(good, 6).substr(6), "not an NPY file"},
      {"version 4", npy_file(good, 6).replace(6, 1, "\x04"), "version 4.0"},
      {"short data", npy_file(good, 5), "the shape needs 48"},
      {"long data", npy_file(good, 7), "the shape needs 48"},
      {"header length past end", npy_file(good, 0).replace(8, 2, "\xff\xff"), "past the end"},
      {"float32", npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }", 3),
       "element type <f4"},
      {"big-endian", npy_file("{'descr': '>f8', 'fortran_order': False, 'shape': (2, 3), }", 6),
       "element type >f8"},
      {"Fortran order", npy_file("{'descr': '<f8', 'fortran_order': True, 'shape': (2, 3), }", 6),
       "Fortran order"},
      {"1-D", npy_file("{'descr': '<f8', 'fortran_order': False, 'shape': (6,), }", 6), "1-D"},
      {"3-D", npy_file("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 2, 3), }", 6), "3-D"},
      {"negative shape",
       npy_file("{'descr': '<f8', 'fortran_order': False, 'shape': (-2, 3), }", 6),
       "integers >= 0"},
      {"missing key", npy_file("{'descr': '<f8', 'shape': (2, 3), }", 6), "missing"},
      {"extra key", npy_file(good.substr(0, good.size() - 1) + "'x': 1, }", 6), "unexpected"},
      {"not a dict", npy_file("[1, 2]", 6), "expected '{'"},
      {"huge shape",
       npy_file("{'descr': '<f8', 'fortran_order': False, 'shape': "
                "(99999999999999999999999, 3), }",
                0),
       "too large"},
      {"shape overflow",
       npy_file("{'descr': '<f8', 'fortran_order': False, 'shape': "
                "(4611686018427387904, 4), }",
                0),
       "too large"},
      {"no final line feed", npy_file(good, 6).replace(npy_file(good, 0).size() - 1, 1, " "),
       "line feed"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / "rashi.npy").string();
    write_file(path, c.bytes);
    try {
      read_npy(path);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(path), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
      EXPECT_NE(what.find("delete it to rebuild it"), std::string::npos) << what;
    }
  }
}

TEST(Npy, ReadsVersion2And3HeadersAndUnusualSpacing) {
  TempDir dir;
  const std::string path = (dir / "m.npy").string();
  for (int major : {2, 3}) {
    write_file(path,
               npy_file("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }", 6, major));
    EXPECT_EQ(read_npy(path).rows, 2u);
  }
  // The same dict with its keys in another order, double quotes, no spaces and no trailing comma,
  // which is still valid Python.
  write_file(path, npy_file("{\"shape\":(2,3),\"fortran_order\":False,\"descr\":\"<f8\"}", 6));
  EXPECT_EQ(read_npy(path).width, 3u);
}

TEST(Npy, MatchesNumpyBothWays) {
  if (!have_numpy()) GTEST_SKIP() << "python3 with numpy is not installed";
  TempDir dir;
  const Matrix m = owned_matrix(5, 1024);
  // Both ways the program writes a cache: a finished partial file (a book's first run) and
  // write_npy (a book brought up to date).
  write_npy((dir / "ours.npy").string(), m);
  const std::vector<std::string> texts(5, "קטע");
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  // All five rows go in as one batch. The partial is finished before it is renamed, and the rename
  // is done here by the test itself.
  PartialCache partial = create_partial((dir / "finished.npy.partial").string(), views, 1024, 96);
  store_batch(partial, 0, std::span<const double>(m.data, 5 * 1024));
  finish_partial(partial);
  std::filesystem::rename(partial.path, dir / "finished.npy");
  // A failed assert makes Python exit non-zero, which is how a mismatch reaches the ASSERT_EQ
  // below. The bytes of np.save are the standard for both files, header padding included. The
  // script then writes files for the reading half: three rows, no rows, and two rows in header
  // versions 2 and 3.
  const std::string script =
      "import numpy as np, io, sys\n"
      "d = sys.argv[1]\n"
      "a = np.arange(5 * 1024, dtype='<f8').reshape(5, 1024) * 0.25 - 3\n"
      "ours = np.load(d + '/ours.npy')\n"
      "assert ours.dtype == np.float64 and ours.shape == (5, 1024) and (ours == a).all()\n"
      "b = io.BytesIO(); np.save(b, a)\n"
      "assert open(d + '/ours.npy', 'rb').read() == b.getvalue(), 'bytes differ'\n"
      "assert open(d + '/finished.npy', 'rb').read() == b.getvalue(), 'finished bytes differ'\n"
      "np.save(d + '/theirs.npy', a[:3])\n"
      "np.save(d + '/empty.npy', np.zeros((0, 1024)))\n"
      "for v in [(2, 0), (3, 0)]:\n"
      "    with open(d + '/v%d.npy' % v[0], 'wb') as f:\n"
      "        np.lib.format.write_array(f, a[:2], version=v)\n";
  write_file(dir / "check.py", script);
  ASSERT_EQ(
      std::system(
          ("/usr/bin/python3 " + (dir / "check.py").string() + " " + dir.path.string()).c_str()),
      0);
  const Matrix theirs = npy_in_memory((dir / "theirs.npy").string());
  ASSERT_EQ(theirs.rows, 3u);
  EXPECT_EQ(std::memcmp(theirs.data, m.data, 3 * 1024 * 8), 0);
  EXPECT_EQ(read_npy((dir / "empty.npy").string()).rows, 0u);
  EXPECT_EQ(read_npy((dir / "v2.npy").string()).rows, 2u);
  EXPECT_EQ(read_npy((dir / "v3.npy").string()).rows, 2u);
}

// numpy as the reference for files of many shapes and types: whatever we read, numpy reads as
// the same matrix; whatever numpy reads as a little-endian float64 C-order 2-D array whose data
// fills the file exactly, we read too. (We are stricter on purpose about the rest: other types,
// orders and ranks, a native '=' byte order, and data left over after the array.)
TEST(Npy, AgreesWithNumpyOnVariedFiles) {
  if (!have_numpy()) GTEST_SKIP() << "python3 with numpy is not installed";
  struct Variant {
    std::string file;
    bool ours_expected;  // numpy loads it and it is a matrix as we store them
  };
  const char* descrs[] = {"<f8", ">f8", "<f4", "<i8", "|u1", "=f8"};
  const std::pair<const char*, std::size_t> shapes[] = {
      {"(2, 3)", 6}, {"(6,)", 6}, {"(2, 3, 1)", 6}, {"(0, 3)", 0},
      {"(3, 0)", 0}, {"()", 1},   {"(1, 1)", 1}};
  std::vector<std::string> files;
  TempDir dir;
  std::size_t n = 0;
  for (const char* descr : descrs) {
    for (const char* fortran : {"False", "True"}) {
      for (const auto& [shape, items] : shapes) {
        // Data of the exact length, 8 bytes short and 8 bytes long. Where there are fewer than 8
        // bytes to take away, as with six |u1 items (6 - 8 = -2), the variant is skipped below.
        for (int extra : {0, -1, 1}) {
          for (int major : {1, 2, 3}) {
            const std::string dict = std::string("{'descr': '") + descr +
                                     "', 'fortran_order': " + fortran + ", 'shape': " + shape +
                                     ", }";
            std::string file = npy_file(dict, 0, major);
            const std::size_t item_bytes = descr[2] == '8' ? 8 : descr[2] == '4' ? 4 : 1;
            const long bytes = static_cast<long>(items * item_bytes) + extra * 8;
            if (bytes < 0) continue;
            // The pattern repeats only after 251 bytes, so data read from a slightly shifted
            // offset gives different hex.
            for (long b = 0; b < bytes; ++b) file += static_cast<char>(b * 37 % 251);
            const std::string name = (dir / ("f" + std::to_string(n++) + ".npy")).string();
            write_file(name, file);
            files.push_back(name);
          }
        }
      }
    }
  }
  // Prints one line per file, in list order, even when numpy refuses it. For ok the data must fill
  // the file: file size less data size has to equal the position just after the first line feed,
  // which ends the header. Names are split on white space, so the temporary path must contain
  // none.
  write_file(
      dir / "check.py",
      "import sys, numpy as np\n"
      "for name in open(sys.argv[1]).read().split():\n"
      "    try:\n"
      "        a = np.load(name, allow_pickle=False)\n"
      "        size = a.size * a.itemsize\n"
      "        import os\n"
      "        exact = os.path.getsize(name) - size == open(name, 'rb').read().index(b'\\n') + 1\n"
      "        ok = b\"'<f8'\" in open(name, 'rb').read(128) and a.ndim == 2 and "
      "a.flags.c_contiguous \\\n"
      "             and b\"'fortran_order': False\" in open(name, 'rb').read(128) and exact\n"
      "        print('ok' if ok else 'other', *a.shape, a.tobytes().hex() if ok else '')\n"
      "    except Exception:\n"
      "        print('refused')\n");
  {
    // The block closes the stream, so the whole list is written out before Python opens it.
    std::ofstream list(dir / "list.txt");
    for (const auto& f : files) list << f << '\n';
  }
  const std::string command = "/usr/bin/python3 " + (dir / "check.py").string() + " " +
                              (dir / "list.txt").string() + " > " + (dir / "out.txt").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream verdicts(dir / "out.txt");
  std::size_t both = 0;
  // Verdicts are matched to files by position alone, so a line is read for each file before
  // anything can skip the rest of the loop.
  for (const auto& f : files) {
    std::string line;
    std::getline(verdicts, line);
    const std::string bytes = read_file(f);
    bool ours = true;
    NpyLayout layout;
    try {
      layout = parse_npy(bytes, bytes.size());
    } catch (const std::runtime_error&) {
      ours = false;
    }
    const bool numpy_matrix = line.rfind("ok ", 0) == 0;
    ASSERT_EQ(ours, numpy_matrix) << f << ": numpy says " << line << "; header "
                                  << bytes.substr(10, 70);
    if (!ours) continue;
    ++both;
    std::string hex;
    for (std::size_t i = layout.data_offset; i < bytes.size(); ++i) {
      char h[3];
      // Without the cast a negative char would widen to ffffffxx and be cut to ff.
      std::snprintf(h, sizeof h, "%02x", static_cast<unsigned char>(bytes[i]));
      hex += h;
    }
    // A matrix of shape (0, 3) gives "ok 0 3 " with a trailing space on both sides, since print
    // puts a space before its empty last argument.
    EXPECT_EQ(line,
              "ok " + std::to_string(layout.rows) + " " + std::to_string(layout.width) + " " + hex)
        << f;
  }
  // Keeps the test from passing when both sides refuse everything. Twelve files qualify: <f8 in C
  // order, four 2-D shapes, exact length, three header versions.
  EXPECT_GT(both, 10u);
}

}  // namespace
