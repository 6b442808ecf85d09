#pragma once

#include <httplib.h>

#include "app/library.hpp"

// Time-outs, limits and socket options of the local server.
void configure_server(httplib::Server& server);

void register_routes(httplib::Server& server, const BookLibrary& library);

// Binds and listens; throws std::runtime_error when the address is taken.
void bind_server(httplib::Server& server, const char* host, int port);
