#pragma once

#include <vector>

#include "app/library.hpp"
#include "retrieval/ranking.hpp"
#include "web/request_checks.hpp"

// GET (and HEAD) / answers the page; POST /ask searches, on a worker.
std::vector<Route> app_routes(const BookLibrary& library, const QueryEmbedder& embed);
