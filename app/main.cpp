// mekorot: search five classic Jewish texts by meaning, on a local page.

#include <atomic>
#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>

#include "app/browser.hpp"
#include "app/cache_warm_up.hpp"
#include "app/embedders.hpp"
#include "app/folder_lock.hpp"
#include "app/library.hpp"
#include "app/running_instance.hpp"
#include "app/settings.hpp"
#include "app/stop_signals.hpp"
#include "corpus/commit_journal.hpp"
#include "corpus/parallel_for.hpp"
#include "web/page.hpp"
#include "web/routes.hpp"
#include "web/server.hpp"

namespace {

// How long Ctrl-C waits for the searches under way.
constexpr std::chrono::seconds SEARCHES_GRACE{2};

constexpr const char* USAGE =
    "usage: mekorot\n"
    "Searches rashi.txt, shulchan_aruch.txt, rambam.txt, gemara.txt and tosafot.txt of the\n"
    "working folder by meaning, on a page at http://127.0.0.1:5000/ that it opens in the\n"
    "browser. COHERE_API_KEY: the key of Cohere's Embed service; without it, an index of\n"
    "the words matches by shared words. mekorot-import brings the full texts. Stop it with\n"
    "Ctrl-C or the page's close button; started again while it runs, it opens the page.\n";

// What a newcomer needs to hear before the page: a folder without texts, a page that is missing.
void report_start_up_problems(const BookLibrary& library) {
  bool any_passage = false;
  for (const auto& [book, passages] : library.all_chunks) any_passage |= !passages.empty();
  if (!any_passage) {
    std::cerr << "mekorot: no corpus file was found in " << std::filesystem::current_path().string()
              << "; start mekorot in the folder that holds rashi.txt and the others, or bring the "
                 "full texts there with mekorot-import"
              << std::endl;
  }
  const std::string page = page_file_path();
  if (!std::filesystem::exists(page)) {
    std::cerr << "mekorot: the page file " << page << " is missing; the page will answer 404"
              << std::endl;
  }
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code failed;
  return std::filesystem::equivalent(a, b, failed);
}

// Which library the page shows, and, started in another folder, that this one's books are not
// those: the user would otherwise search the running one's and wonder where theirs went. The
// menu's start script (packaging/mekorot-desktop) shows these lines, found by their beginnings.
void report_running_mekorot(const std::string& served) {
  std::cerr << "mekorot: already running on " << PAGE_URL;
  if (!served.empty()) std::cerr << ", serving " << served;
  std::cerr << "; opening it in the browser" << std::endl;
  const std::filesystem::path here = std::filesystem::current_path();
  if (served.empty() || same_folder(served, here)) return;
  std::cerr << "mekorot: the books of " << here.string()
            << " are not the ones served; to serve them, stop the running mekorot first (the "
               "page's close button or Ctrl-C), then start it here again"
            << std::endl;
}

// A second start (the menu entry clicked again) while a mekorot serves: the browser opens on
// that one. Another program on the port is left to the port check's message.
bool opened_running_mekorot() {
  if (!port_in_use(SERVER_HOST, SERVER_PORT)) return false;
  const auto served = folder_served_at(PAGE_URL);
  if (!served) return false;
  report_running_mekorot(*served);
  open_browser();
  return true;
}

int run() {
  if (opened_running_mekorot()) return 0;
  const auto folder_lock = lock_working_folder();
  if (finish_interrupted_commit(".")) {
    std::cerr << "mekorot: finished the import of texts that was interrupted here" << std::endl;
  }
  check_port_free(SERVER_HOST, SERVER_PORT);
  const Embedders embedders = choose_embedders();
  std::stop_source stop;
  std::atomic<bool> serving{false};
  const auto stop_watch = start_stop_watch(stop, serving);
  const BookLibrary library = build_library(embedders.documents ? &*embedders.documents : nullptr);
  report_start_up_problems(library);
  const auto quit = [&stop] {
    std::cerr << "mekorot: stopped from the page" << std::endl;
    stop.request_stop();
  };
  WebServer server =
      start_server(SERVER_HOST, SERVER_PORT, app_routes(library, embedders.query, quit));
  serving = true;
  scan_helper_count();  // starts the searches' helper threads now rather than in the first ask
  const auto warm_up = start_cache_warm_up(library);
  // Started only once the whole library is built, so the browser never opens on a half-loaded
  // program; the delay is the only wait for the server.
  const auto timer = start_browser_timer(BROWSER_DELAY);
  std::cerr << "mekorot: serving on " << PAGE_URL << std::endl;
  wait_for_stop(stop.get_token());
  // A search still waiting on the service holds nothing that must be kept: leave at once.
  if (!stop_server(server, SEARCHES_GRACE)) std::_Exit(0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
      std::cout << USAGE;
      return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
      std::cout << "mekorot " MEKOROT_VERSION "\n";
      return 0;
    }
    std::cerr << "mekorot: it takes no arguments\n" << USAGE;
    return 2;
  }
  block_stop_signals();
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run();
  } catch (const std::exception& e) {
    std::cerr << "mekorot: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "mekorot: unexpected failure" << std::endl;
  }
  return 1;
}
