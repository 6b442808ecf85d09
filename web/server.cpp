#include "web/server.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "corpus/percent_decoding.hpp"
#include "web/http_refusal.hpp"
#include "web/request_deadline.hpp"
#include "web/worker_pool.hpp"

// Everything the event loop's callbacks share; it outlives the daemon.
struct ServerState {
  int port;
  std::vector<Route> routes;
  std::atomic<std::size_t> in_hand{0};
  RequestDeadlines deadlines{REQUEST_TIME_LIMIT};
  WorkerPool workers{SEARCH_WORKERS};
};

namespace {

// Each connection's buffer for the request line, the headers (and the library's 64-byte record
// of each) and body pieces. Our own limit, far below, refuses a long head with a JSON answer;
// only some 50 KB of headers, or a request line of 90 KB, meet the library's own refusal, an
// HTML page. The library clears the whole buffer after each request, so a connection kept open
// holds all of it.
constexpr std::size_t CONNECTION_MEMORY = 96 << 10;
// A chunked body's length is known only at its end: past the limit its bytes are read and
// dropped so that 413 can be answered, up to this much; a longer one is cut off. A refused
// request's body is dropped the same way.
constexpr std::size_t MAX_DROPPED_BYTES = 16 << 20;
constexpr std::size_t MAX_CONNECTIONS = 10'000;
// Descriptors kept for the books, the caches and the service client.
constexpr rlim_t RESERVED_DESCRIPTORS = 128;

// One request on its way through the loop, from its headers to its answer.
struct ClientExchange {
  std::string target;  // the path and query, as sent
  bool begun = false;
  const Route* route = nullptr;
  HttpRequest request;
  bool too_large = false;
  std::optional<HttpResponse> refusal;  // settled by the headers, sent once the body is dropped
  std::size_t dropped = 0;
  bool with_worker = false;
  std::optional<HttpResponse> answer;  // set on a worker, read after the connection resumes
  std::function<void()> once_sent;     // the answer's, run when the request is done
};

MHD_Result keep_header(void* list, MHD_ValueKind, const char* key, std::size_t key_size,
                       const char* value, std::size_t value_size) {
  // A query parameter without "=" has no value at all.
  static_cast<HeaderList*>(list)->emplace_back(std::string(key, key_size),
                                               value ? std::string(value, value_size) : "");
  return MHD_YES;
}

std::size_t line_bytes(const char* method, const std::string& target, const char* version) {
  return std::strlen(method) + target.size() + std::strlen(version) + 4;
}

std::size_t headers_bytes(const HeaderList& headers) {
  std::size_t bytes = 0;
  for (const auto& [key, value] : headers) bytes += key.size() + value.size() + 4;
  return bytes;
}

void free_body(void* body) { delete static_cast<std::string*>(body); }

// A query as browsers write it: %HH for a byte and + for a space (a + itself is %2B). In place;
// the result is never longer.
std::size_t unescape(void*, MHD_Connection*, char* s) {
  const std::string decoded = percent_decoded(s, true);
  std::memcpy(s, decoded.c_str(), decoded.size() + 1);
  return decoded.size();
}

// The parameters of a request target's query, decoded as unescape does; one without "=" has an
// empty value.
HeaderList query_parameters(std::string_view target) {
  HeaderList query;
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('&');
    const std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    query.emplace_back(
        percent_decoded(piece.substr(0, equals), true),
        equals == std::string_view::npos ? "" : percent_decoded(piece.substr(equals + 1), true));
  }
  return query;
}

// The request line is in. The library would keep a 64-byte record of each query parameter in
// the connection's buffer, even of a one-byte "a&": 500 parameters fill it, and (in 0.9.75) a
// buffer filled while the request line is parsed leaves the connection with no answer at all.
// So the query is read here from the target as sent, and the library is left an empty one: the
// target it passes lies in its own, writable, buffer, and is parsed only after this call.
void* take_target(void*, const char* uri, MHD_Connection*) {
  if (!uri) uri = "";  // a request line without a target
  try {
    auto exchange = std::make_unique<ClientExchange>();
    exchange->target = uri;
    if (char* mark = std::strchr(const_cast<char*>(uri), '?')) mark[1] = '\0';
    return exchange.release();
  } catch (const std::bad_alloc&) {
    return nullptr;  // on_request cuts the request off
  }
}

MHD_Result send(MHD_Connection* connection, HttpResponse response, bool close) {
  auto* body = new std::string(std::move(response.body));
  MHD_Response* out = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), &free_body, body);
  if (!out) {
    delete body;
    return MHD_NO;
  }
  if (!response.content_type.empty()) {
    MHD_add_response_header(out, MHD_HTTP_HEADER_CONTENT_TYPE, response.content_type.c_str());
  }
  MHD_add_response_header(out, "X-Content-Type-Options", "nosniff");
  for (const auto& [key, value] : response.headers) {
    MHD_add_response_header(out, key.c_str(), value.c_str());
  }
  // The rest of what the client sent is never read: after this answer the connection closes.
  if (close) MHD_add_response_header(out, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(response.status), out);
  MHD_destroy_response(out);
  return queued;
}

// Sends an answer, keeping what is to run once it has gone out.
MHD_Result send_answer(MHD_Connection* connection, ClientExchange& exchange,
                       HttpResponse response) {
  exchange.once_sent = std::exchange(response.once_sent, nullptr);
  return send(connection, std::move(response), false);
}

HttpResponse run_handler(const Route& route, const HttpRequest& request) {
  HttpResponse response;
  try {
    route.handler(request, response);
    return response;
  } catch (const HttpRefusal& e) {
    return refusal_response(e.status, e.what());
  } catch (const std::exception& e) {
    std::cerr << "mekorot: " << request.method << " " << request.path << " failed: " << e.what()
              << std::endl;
  } catch (...) {
    std::cerr << "mekorot: " << request.method << " " << request.path << " failed" << std::endl;
  }
  return refusal_response(500, "the search failed; see the program's messages");
}

// Whether a refused request's body is read and dropped before the refusal is sent. A client
// that writes its whole body before it reads would otherwise meet a reset connection instead of
// the answer. Not when the body's length is unsure, or the client waits for leave to send it.
bool drain_before_refusal(const HttpResponse& refusal, const HeaderList& headers) {
  if (refusal.status == 400 || refusal.status == 411 || refusal.status == 414 ||
      refusal.status == 431 || refusal.status == 501) {
    return false;
  }
  if (!header_value(headers, MHD_HTTP_HEADER_EXPECT).empty()) return false;
  const std::string length = header_value(headers, MHD_HTTP_HEADER_CONTENT_LENGTH);
  return length.empty() || std::strtoull(length.c_str(), nullptr, 10) <= MAX_DROPPED_BYTES;
}

// The headers are in. A refusal they settle closes the connection after it, so whatever body
// follows is never taken for a request.
MHD_Result begin(ServerState& state, MHD_Connection* connection, const char* url,
                 const char* method, const char* version, ClientExchange& exchange) {
  exchange.request.method = method;
  exchange.request.path = url;
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &keep_header, &exchange.request.headers);
  const std::size_t line = line_bytes(method, exchange.target, version);
  const RequestHead head{exchange.request.method, exchange.request.path, exchange.request.headers,
                         line + headers_bytes(exchange.request.headers), line};
  if (auto refusal = refuse_by_head(head, state.routes, state.port)) {
    if (!drain_before_refusal(*refusal, exchange.request.headers)) {
      return send(connection, std::move(*refusal), true);
    }
    exchange.refusal = std::move(refusal);
    exchange.too_large = true;  // nothing of the body is kept
    return MHD_YES;
  }
  exchange.request.query = query_parameters(exchange.target);
  exchange.route = find_route(state.routes, exchange.request.path);
  return MHD_YES;
}

void take_body(ClientExchange& exchange, const char* data, std::size_t size) {
  if (!exchange.too_large && exchange.request.body.size() + size <= MAX_BODY_BYTES) {
    exchange.request.body.append(data, size);
    return;
  }
  if (!exchange.too_large) {
    exchange.too_large = true;
    std::string().swap(exchange.request.body);
  }
  exchange.dropped += size;
}

// The whole request is in: answer it here, or hand it to a worker and pause the connection
// until the answer is ready.
MHD_Result answer(ServerState& state, MHD_Connection* connection, ClientExchange& exchange) {
  deadline_stop(state.deadlines, connection);
  if (exchange.refusal) return send(connection, std::move(*exchange.refusal), true);
  if (exchange.too_large) {
    return send(connection, refusal_response(413, "the request is too large"), true);
  }
  if (!exchange.route->slow) {
    return send_answer(connection, exchange, run_handler(*exchange.route, exchange.request));
  }
  exchange.with_worker = true;
  ++state.in_hand;
  MHD_suspend_connection(connection);
  state.workers.enqueue([&state, connection, &exchange](bool run) {
    exchange.answer = run ? run_handler(*exchange.route, exchange.request)
                          : refusal_response(503, "the program is stopping");
    --state.in_hand;
    MHD_resume_connection(connection);
  });
  return MHD_YES;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char* version, const char* upload_data, std::size_t* upload_size,
                      void** request_context) {
  auto& state = *static_cast<ServerState*>(cls);
  auto* exchange = static_cast<ClientExchange*>(*request_context);
  if (!exchange) return MHD_NO;  // take_target had no memory
  if (!exchange->begun) {
    exchange->begun = true;
    return begin(state, connection, url, method, version, *exchange);
  }
  if (*upload_size > 0) {
    take_body(*exchange, upload_data, *upload_size);
    *upload_size = 0;
    return exchange->dropped > MAX_DROPPED_BYTES ? MHD_NO : MHD_YES;
  }
  if (exchange->answer) {
    return send_answer(connection, *exchange, std::move(*exchange->answer));
  }
  if (exchange->with_worker) return MHD_YES;
  return answer(state, connection, *exchange);
}

void on_completed(void* cls, MHD_Connection* connection, void** request_context,
                  MHD_RequestTerminationCode) {
  auto& state = *static_cast<ServerState*>(cls);
  auto* exchange = static_cast<ClientExchange*>(*request_context);
  if (exchange && exchange->once_sent) {
    try {
      exchange->once_sent();
    } catch (const std::exception& e) {
      std::cerr << "mekorot: after " << exchange->request.path << ": " << e.what() << std::endl;
    }
  }
  delete exchange;
  *request_context = nullptr;
  deadline_restart(state.deadlines, connection);
}

void on_connection(void* cls, MHD_Connection* connection, void**,
                   MHD_ConnectionNotificationCode code) {
  auto& state = *static_cast<ServerState*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info) deadline_start(state.deadlines, connection, info->connect_fd);
  } else {
    deadline_forget(state.deadlines, connection);
  }
}

// Idle connections cost no thread, only a descriptor: take as many as the system allows.
unsigned connection_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 512;
  if (files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
  }
  const rlim_t usable = files.rlim_cur > 2 * RESERVED_DESCRIPTORS
                            ? files.rlim_cur - RESERVED_DESCRIPTORS
                            : files.rlim_cur / 2;
  return static_cast<unsigned>(std::min<rlim_t>(usable, MAX_CONNECTIONS));
}

std::string address_taken(const char* host, int port) {
  return "cannot listen on " + std::string(host) + ":" + std::to_string(port) +
         " (is the port taken, perhaps by another mekorot?)";
}

// SO_REUSEADDR lets a restart bind while old connections linger in TIME_WAIT; SO_REUSEPORT
// stays off so a second instance cannot bind the same port. -1 with errno set when it fails.
int try_bind(const char* host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host, &address.sin_addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int bound_socket(const char* host, int port) {
  const int fd = try_bind(host, port);
  if (fd < 0) throw std::runtime_error(address_taken(host, port));
  return fd;
}

}  // namespace

void DaemonStop::operator()(MHD_Daemon* daemon) const { MHD_stop_daemon(daemon); }

WebServer::~WebServer() {
  if (state) stop_server(*this, std::chrono::milliseconds::max());
}

void check_port_free(const char* host, int port) { ::close(bound_socket(host, port)); }

bool port_in_use(const char* host, int port) {
  const int fd = try_bind(host, port);
  if (fd >= 0) ::close(fd);
  return fd < 0 && errno == EADDRINUSE;
}

WebServer start_server(const char* host, int port, std::vector<Route> routes, bool listen) {
  WebServer server;
  server.state = std::make_unique<ServerState>();
  server.state->port = port;
  server.state->routes = std::move(routes);
  int listening = -1;
  if (listen) {
    listening = bound_socket(host, port);
    if (::listen(listening, SOMAXCONN) != 0) {
      ::close(listening);
      throw std::runtime_error(address_taken(host, port));
    }
  }
  const unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
                         (listen ? MHD_USE_INTERNAL_POLLING_THREAD : MHD_USE_NO_LISTEN_SOCKET);
  ServerState* state = server.state.get();
  const auto callback = [](auto* function) { return reinterpret_cast<std::intptr_t>(function); };
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_CONNECTION_LIMIT, connection_limit(), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, REQUEST_TIME_LIMIT.count(), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, callback(&on_completed), state},
      {MHD_OPTION_NOTIFY_CONNECTION, callback(&on_connection), state},
      {MHD_OPTION_URI_LOG_CALLBACK, callback(&take_target), nullptr},
      {MHD_OPTION_UNESCAPE_CALLBACK, callback(&unescape), nullptr},
      // The library's strict mode refuses a request without Host itself, with an answer whose
      // head it writes twice; our own Host check is stricter and answers cleanly.
      {MHD_OPTION_STRICT_FOR_CLIENT, 0, nullptr},
  };
  // The listening socket passes to the daemon, which closes it when it stops.
  if (listen) options.push_back({MHD_OPTION_LISTEN_SOCKET, listening, nullptr});
  options.push_back({MHD_OPTION_END, 0, nullptr});
  server.daemon.reset(MHD_start_daemon(flags, 0, nullptr, nullptr, &on_request, state,
                                       MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END));
  if (!server.daemon) {
    if (listening >= 0) ::close(listening);
    throw std::runtime_error("cannot start the web server on " + std::string(host) + ":" +
                             std::to_string(port));
  }
  return server;
}

bool stop_server(WebServer& server, std::chrono::milliseconds grace) {
  if (!server.state->workers.stop(grace)) return false;
  server.daemon.reset();
  return true;
}

std::size_t requests_in_hand(const WebServer& server) { return server.state->in_hand; }
