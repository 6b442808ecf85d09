#pragma once

#include <httplib.h>

#include "app/library.hpp"
#include "retrieval/ranking.hpp"

// Limits, time-outs and the handlers for refusals and failures of the local
// server: only requests addressed to 127.0.0.1:port or localhost:port are served.
void configure_server(httplib::Server& server, int port);

// GET / and POST /ask; any other method on them answers 405, any other path 404.
void register_routes(httplib::Server& server, const BookLibrary& library,
                     const QueryEmbedder& embed);

// Throws std::runtime_error when the address is taken, so that a second program learns it
// before it loads (and, with a key, pays for) any book. The port is bound only later.
void check_port_free(const char* host, int port);

// Binds and listens (address reuse, a wide backlog); throws std::runtime_error when the address
// is taken.
void bind_server(httplib::Server& server, const char* host, int port);
