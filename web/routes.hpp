#pragma once

#include <functional>
#include <vector>

#include "retrieval/book_library.hpp"
#include "retrieval/ranking.hpp"
#include "web/request_checks.hpp"

// GET (and HEAD) / answers the page and /books what the library holds; POST /ask searches, and
// GET /passages and /links read the texts, on a worker. POST /quit calls quit once answered.
std::vector<Route> app_routes(const BookLibrary& library, const QueryEmbedder& embed,
                              std::function<void()> quit);
