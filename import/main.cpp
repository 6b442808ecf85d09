// mekorot-import: the five works from the public text export, as corpus files with their places.

#include <exception>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "corpus/commit_journal.hpp"
#include "import/import_books.hpp"

namespace {

constexpr const char* USAGE =
    "usage: mekorot-import [--from DIR] [--only BOOKS] [--tractates TRACTATES] [--no-links]\n"
    "                      [FOLDER]\n"
    "Writes rashi.txt, shulchan_aruch.txt, rambam.txt, gemara.txt and tosafot.txt, each with its\n"
    "places in a .refs file, links.tsv with the links among them, and SOURCES.md into FOLDER\n"
    "(default: here), from the public text export of Sefaria, or from a local copy of it "
    "(--from).\n"
    "  --only rashi,gemara           only these books\n"
    "  --tractates Berakhot,Shabbat  only these tractates of the Talmud books\n"
    "  --no-links                    without the links (the export's links files: about 650 MB)\n";

// Empty items are dropped, so "rashi,,gemara," gives two items and an empty text gives none.
// Spaces around an item are kept.
std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> items;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// After a failure: either nothing was replaced, or the new texts count already and their last
// renames wait for the next start.
void say_what_was_replaced(const std::string& folder) noexcept {
  // The overload that takes an error code does not throw on a failed lookup, which matters in a
  // noexcept function. Such a failure takes the else branch.
  std::error_code error;
  // Only a journal this program wrote, a regular file, means the new texts count.
  if (std::filesystem::is_regular_file(std::filesystem::path(folder) / COMMIT_JOURNAL, error)) {
    std::cerr << "mekorot-import: the new texts are in " << folder << " but for their last "
              << "renames, which the next run of mekorot-import or mekorot finishes" << std::endl;
  } else {
    std::cerr << "mekorot-import: no text in " << folder << " was replaced" << std::endl;
  }
}

// A type of its own lets main answer bad arguments with the usage text and status 2, and other
// failures with status 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

ImportOptions parse_arguments(int argc, char** argv) {
  ImportOptions options;
  bool folder_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Captures i by reference and advances it, so the loop does not read the value again as an
    // argument. The next argument is taken whatever it looks like: "--from --only" sets from to
    // "--only".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--from") {
      options.from = value();
    } else if (arg == "--only") {
      options.only = comma_list(value());
    } else if (arg == "--tractates") {
      options.tractates = comma_list(value());
    } else if (arg == "--no-links") {
      // Reached by unknown options and by a second folder, both of which are refused.
      options.links = false;
    } else if (arg.starts_with("-") || folder_given) {
      throw UsageError("unexpected argument " + arg);
    } else {
      options.folder = arg;
      folder_given = true;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // Runs over all arguments before any is parsed, so --help and --version win even beside a wrong
  // argument or in the place of an option's value.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << USAGE;
      return 0;
    }
    if (arg == "--version") {
      std::cout << "mekorot-import " MEKOROT_VERSION "\n";
      return 0;
    }
  }
  // Declared outside the try block so that the message after a failure can name the folder.
  std::string folder = ".";
  try {
    ImportOptions options = parse_arguments(argc, argv);
    // Copied before options is moved into import_books.
    folder = options.folder;
    import_books(std::move(options));
    return 0;
  } catch (const UsageError& e) {
    // Only parse_arguments throws this, so the import has not begun and there is nothing to say
    // about replaced texts. This handler must stay ahead of the one for std::exception, its base.
    std::cerr << "mekorot-import: " << e.what() << "\n" << USAGE;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "mekorot-import: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "mekorot-import: unexpected failure" << std::endl;
  }
  say_what_was_replaced(folder);
  return 1;
}
