/*
 * Builds the table that ties each path to its methods, flags and handler. The server finds a
 * request's route by exact path, checks it against the methods and flags, then runs the handler on
 * the network thread or, for a slow route, on a worker.
 */
#include "web/routes.hpp"

#include <filesystem>

#include "web/ask.hpp"
#include "web/page.hpp"
#include "web/quit.hpp"
#include "web/reading.hpp"

// The handlers hold references to library and embed, so both must outlive the returned routes;
// quit is copied.
std::vector<Route> app_routes(const BookLibrary& library, const QueryEmbedder& embed,
                              std::function<void()> quit) {
  const std::string page_file = page_file_path();
  // Taken once, so a later change of working directory does not alter what /books reports.
  const std::string folder = std::filesystem::current_path().string();
  // Only the offline mode scores passages by their words: it matches words, not meaning.
  const bool matches_words = !embed.vector;
  // The flags are takes_body, then slow: with true, false, a POST to /quit declaring no body
  // length gets 411, and its handler runs on the network thread.
  return {
      {"/",
       {"GET", "HEAD"},
       false,
       false,
       [page_file](const HttpRequest&, HttpResponse& response) { index(page_file, response); }},
      {"/ask",
       {"POST"},
       true,
       true,
       [&library, &embed](const HttpRequest& request, HttpResponse& response) {
         api_ask(request, response, library, embed);
       }},
      {"/books",
       {"GET", "HEAD"},
       false,
       false,
       [&library, matches_words, folder](const HttpRequest&, HttpResponse& response) {
         api_books(response, library, matches_words, folder);
       }},
      {"/passages",
       {"GET", "HEAD"},
       false,
       true,
       [&library](const HttpRequest& request, HttpResponse& response) {
         api_passages(request, response, library);
       }},
      {"/links",
       {"GET", "HEAD"},
       false,
       true,
       [&library](const HttpRequest& request, HttpResponse& response) {
         api_links(request, response, library);
       }},
      {"/quit",
       {"POST"},
       true,
       false,
       [quit](const HttpRequest& request, HttpResponse& response) {
         api_quit(request, response, quit);
       }},
  };
}
