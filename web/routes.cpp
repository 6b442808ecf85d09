#include "web/routes.hpp"

#include "web/ask.hpp"
#include "web/page.hpp"

std::vector<Route> app_routes(const BookLibrary& library, const QueryEmbedder& embed) {
  const std::string page_file = program_folder() + "/ui.html";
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
  };
}
