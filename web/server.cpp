#include "web/server.hpp"

#include <sys/socket.h>

#include <stdexcept>
#include <string>

void configure_server(httplib::Server& server) {
  // SO_REUSEADDR lets a restart bind while old connections linger in TIME_WAIT; SO_REUSEPORT
  // stays off so a second instance cannot bind the same port.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_keep_alive_timeout(5);
}

void register_routes(httplib::Server& /*server*/, const BookLibrary& /*library*/) {}

void bind_server(httplib::Server& server, const char* host, int port) {
  if (!server.bind_to_port(host, port)) {
    throw std::runtime_error("cannot listen on " + std::string(host) + ":" + std::to_string(port) +
                             " (is the port taken, perhaps by another mekorot?)");
  }
}
