#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "web/request_checks.hpp"

struct MHD_Daemon;

// How long a request (headers and body) may take to arrive, counted from the connection's start
// or from the previous answer on it.
inline constexpr std::chrono::seconds REQUEST_TIME_LIMIT{10};
// The requests that search at once; more wait for a worker.
inline constexpr std::size_t SEARCH_WORKERS = 8;

// Throws std::runtime_error when the address is taken, so that a second program learns it
// before it loads (and, with a key, pays for) any book. The port is bound only later.
void check_port_free(const char* host, int port);

// Whether another socket is bound to host:port.
bool port_in_use(const char* host, int port);

struct ServerState;
struct DaemonStop {
  void operator()(MHD_Daemon* daemon) const;
};

// The running HTTP layer: an event loop on a thread of its own that reads every connection, and
// workers for the slow routes. Dropping it stops both.
struct WebServer {
  std::unique_ptr<ServerState> state;
  std::unique_ptr<MHD_Daemon, DaemonStop> daemon;
  WebServer() = default;
  WebServer(WebServer&&) = default;
  ~WebServer();
};

// Listens on host:port (address reuse, a wide backlog; throws std::runtime_error when the address
// is taken) and serves the routes. Requests must name host:port or localhost:port as their Host.
// With listen false no socket is opened: connections are handed in with MHD_add_connection and
// the caller runs the loop with MHD_run (the fuzz target does).
WebServer start_server(const char* host, int port, std::vector<Route> routes, bool listen = true);

// Refuses the requests still waiting for a worker (503), waits up to grace for the ones being
// worked on, and stops the server. False when one is still being worked on; the server then
// keeps running.
bool stop_server(WebServer& server, std::chrono::milliseconds grace);

// Requests handed to a worker whose answer is not yet made, for the fuzz target's loop.
std::size_t requests_in_hand(const WebServer& server);
