// mekorot: search five classic Jewish texts by meaning, on a local page.

#include <csignal>
#include <exception>
#include <iostream>

#include "app/browser.hpp"
#include "app/cache_warm_up.hpp"
#include "app/embedders.hpp"
#include "app/folder_lock.hpp"
#include "app/library.hpp"
#include "app/settings.hpp"
#include "web/server.hpp"

namespace {

int run() {
  const auto folder_lock = lock_working_folder();
  const Embedders embedders = choose_embedders();
  httplib::Server server;
  configure_server(server, SERVER_PORT);
  const BookLibrary library = build_library(embedders.documents);
  register_routes(server, library, embedders.query);
  bind_server(server, SERVER_HOST, SERVER_PORT);
  const auto warm_up = start_cache_warm_up(library);
  // Started only once the whole library is built, so the browser never opens on a half-loaded
  // program; the delay is the only wait for the server.
  const auto timer = start_browser_timer(BROWSER_DELAY);
  std::cerr << "mekorot: serving on " << PAGE_URL << std::endl;
  if (!server.listen_after_bind()) throw std::runtime_error("the server stopped unexpectedly");
  return 0;
}

}  // namespace

int main() {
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
