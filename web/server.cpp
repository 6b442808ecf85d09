#include "web/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <initializer_list>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "corpus/file_io.hpp"
#include "web/ask.hpp"
#include "web/http_refusal.hpp"
#include "web/page.hpp"
#include "web/worker_pool.hpp"

namespace {

constexpr std::size_t MAX_BODY_BYTES = 1 << 20;
// Every open connection holds a worker, so this bounds the clients served at once; those past it
// wait for a free worker.
constexpr std::size_t MAX_WORKERS = 256;
// The page's few requests share one connection; a busier client reconnects now and then.
constexpr std::size_t KEEP_ALIVE_REQUESTS = 100;

void refuse(httplib::Response& response, int status, const std::string& message) {
  response.status = status;
  response.set_content(nlohmann::json{{"error", message}}.dump(),
                       "application/json; charset=utf-8");
}

// A request refused before its body was read leaves that body on the connection, where the
// server would take it for the next request. Asking the client to close is the one remedy the
// HTTP layer allows from a handler: every client opens a new connection after such an answer.
void refuse_unread(httplib::Response& response, int status, const std::string& message) {
  refuse(response, status, message);
  response.set_header("Connection", "close");
}

// The methods each path answers (HEAD comes with GET), as the Allow header lists them.
struct PathMethods {
  const char* path;
  std::initializer_list<const char*> methods;
  const char* allow;
};
const PathMethods ROUTE_METHODS[] = {{"/", {"GET", "HEAD"}, "GET, HEAD"},
                                     {"/ask", {"POST"}, "POST"}};

// The Allow header for a known path whose method it does not answer, or nullptr.
const char* refused_method(const std::string& path, const std::string& method) {
  for (const auto& route : ROUTE_METHODS) {
    if (path != route.path) continue;
    for (const char* m : route.methods) {
      if (method == m) return nullptr;
    }
    return route.allow;
  }
  return nullptr;
}

void on_exception(const httplib::Request& request, httplib::Response& response,
                  std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpRefusal& e) {
    refuse(response, e.status, e.what());
  } catch (const std::exception& e) {
    std::cerr << "mekorot: " << request.method << " " << request.path << " failed: " << e.what()
              << std::endl;
    refuse(response, 500, "the search failed; see the program's messages");
  } catch (...) {
    std::cerr << "mekorot: " << request.method << " " << request.path << " failed" << std::endl;
    refuse(response, 500, "the search failed; see the program's messages");
  }
}

}  // namespace

void configure_server(httplib::Server& server, int port) {
  // Headers and body go out in separate writes; Nagle's algorithm would hold the body back
  // until the client's delayed acknowledgement, 40 ms on every answer.
  server.set_tcp_nodelay(true);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_keep_alive_timeout(5);
  server.set_keep_alive_max_count(KEEP_ALIVE_REQUESTS);
  server.new_task_queue = [] { return new WorkerPool(MAX_WORKERS); };
  server.set_payload_max_length(MAX_BODY_BYTES);
  server.set_default_headers({{"X-Content-Type-Options", "nosniff"}});
  // A page of another site, reaching us through a name that resolves to 127.0.0.1 (DNS
  // rebinding), sends its own host name: refusing it keeps that page from reading the app or
  // spending the user's key.
  const std::string hosts[] = {"127.0.0.1:" + std::to_string(port),
                               "localhost:" + std::to_string(port)};
  server.set_pre_routing_handler(
      [hosts](const httplib::Request& request, httplib::Response& response) {
        const std::string host = request.get_header_value("Host");
        if (host != hosts[0] && host != hosts[1]) {
          refuse_unread(response, 403, "unknown host");
          return httplib::Server::HandlerResponse::Handled;
        }
        if (const char* allow = refused_method(request.path, request.method)) {
          response.set_header("Allow", allow);
          refuse_unread(response, 405, "method not allowed");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
  server.set_exception_handler(on_exception);
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& response) {
        if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        refuse_unread(response, response.status,
                      response.status == 404   ? "not found"
                      : response.status == 413 ? "the request is too large"
                                               : "the request was refused");
        return httplib::Server::HandlerResponse::Handled;
      }));
}

void register_routes(httplib::Server& server, const BookLibrary& library,
                     const QueryEmbedder& embed) {
  const std::string page_file = program_folder() + "/ui.html";
  server.Get("/", [page_file](const httplib::Request&, httplib::Response& response) {
    index(page_file, response);
  });
  server.Post("/ask",
              [&library, &embed](const httplib::Request& request, httplib::Response& response) {
                api_ask(request, response, library, embed);
              });
}

void check_port_free(const char* host, int port) {
  const FileDescriptor probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.fd < 0) throw std::runtime_error("cannot open a socket");
  int yes = 1;
  ::setsockopt(probe.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host, &address.sin_addr);
  if (::bind(probe.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot listen on " + std::string(host) + ":" + std::to_string(port) +
                             " (is the port taken, perhaps by another mekorot?)");
  }
}

void bind_server(httplib::Server& server, const char* host, int port) {
  // SO_REUSEADDR lets a restart bind while old connections linger in TIME_WAIT; SO_REUSEPORT
  // stays off so a second instance cannot bind the same port.
  int listening = -1;
  server.set_socket_options([&listening](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening = sock;
  });
  const bool bound = server.bind_to_port(host, port);
  server.set_socket_options([](socket_t) {});  // drops the reference to the local above
  if (!bound) {
    throw std::runtime_error("cannot listen on " + std::string(host) + ":" + std::to_string(port) +
                             " (is the port taken, perhaps by another mekorot?)");
  }
  // The library listens with a backlog of 5: a burst of connections (a page's requests, a
  // few clients at once) would overflow it and see dropped connections. Listening again
  // only widens the queue.
  if (listening >= 0) ::listen(listening, SOMAXCONN);
}
