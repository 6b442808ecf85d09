// Bytes on a connection, through the web layer: every answer is a response with one of the
// statuses the server gives, never more answers than requests (and the refusal of one cut
// short), and nothing else may escape.
#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "app/library.hpp"
#include "corpus/books.hpp"
#include "web/ask.hpp"
#include "web/quit.hpp"
#include "web/reading.hpp"
#include "web/server.hpp"

namespace {

const double VECTORS[] = {1, 0, 0, 1};

BookLibrary make_library() {
  BookLibrary library;
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    PassageList passages;
    passages.items.emplace_back("בראשית ברא");
    passages.items.emplace_back("ויאמר אלהים");
    library.all_chunks.emplace_back(std::string(key), std::move(passages));
    library.all_embeddings.emplace_back(std::string(key),
                                        BookVectors(rows_in_memory(2, 2, VECTORS)));
  }
  return library;
}

WebServer& server() {
  static const BookLibrary library = make_library();
  static const QueryEmbedder embed{
      [](std::string_view q) {
        return std::vector<double>{static_cast<double>(q.size() % 3), 1.0};
      },
      {}};
  static WebServer running =
      start_server("127.0.0.1", 5000,
                   {{"/",
                     {"GET", "HEAD"},
                     false,
                     false,
                     [](const HttpRequest&, HttpResponse& r) {
                       r.content_type = "text/html";
                       r.body = "<html>";
                     }},
                    {"/ask",
                     {"POST"},
                     true,
                     true,
                     [](const HttpRequest& q, HttpResponse& r) { api_ask(q, r, library, embed); }},
                    {"/passages",
                     {"GET", "HEAD"},
                     false,
                     true,
                     [](const HttpRequest& q, HttpResponse& r) { api_passages(q, r, library); }},
                    // The close button's route; stopping is the caller's, here nothing.
                    {"/quit",
                     {"POST"},
                     true,
                     false,
                     [](const HttpRequest& q, HttpResponse& r) { api_quit(q, r, [] {}); }}},
                   false);
  return running;
}

// Runs the server's loop until the connection has been quiet for a while with nothing in hand.
std::string exchange(WebServer& web, int client) {
  std::string received;
  char buffer[65536];
  for (int quiet = 0; quiet < 50;) {
    MHD_run(web.daemon.get());
    const ssize_t n = ::read(client, buffer, sizeof buffer);
    if (n == 0) break;
    if (n > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
      quiet = 0;
    } else if (requests_in_hand(web) == 0) {
      ++quiet;
    }
  }
  return received;
}

std::size_t header_ends(std::string_view input) {
  std::size_t count = 0;
  for (std::size_t i = 1; i < input.size(); ++i) {
    count += input[i] == '\n' &&
             (input[i - 1] == '\n' || (i > 1 && input[i - 1] == '\r' && input[i - 2] == '\n'));
  }
  return count;
}

const std::set<int> STATUSES = {200, 400, 403, 404, 405, 411, 413, 414, 415, 431, 501, 505};

// libmicrohttpd 0.9.75 writes the head of its own 400 answers (to a malformed length or a
// missing Host) twice before the body; such a copy is one answer, not two.
bool repeats_previous_head(const std::string& received, std::size_t previous, std::size_t at) {
  const std::size_t head_end = received.find("\r\n\r\n", previous);
  return head_end != std::string::npos && head_end + 4 == at &&
         received.compare(at, at - previous, received, previous, at - previous) == 0;
}

void check(const std::string& received, std::string_view input) {
  std::size_t answers = 0;
  std::size_t previous = std::string::npos;
  for (std::size_t at = received.find("HTTP/1."); at != std::string::npos;
       at = received.find("HTTP/1.", at + 1)) {
    if (at != 0 && received.compare(at - 2, 2, "\r\n") != 0) continue;  // inside a body
    const int status = std::atoi(received.c_str() + at + 9);
    if (status == 100) continue;
    if (!STATUSES.contains(status)) {
      std::fprintf(stderr, "unexpected answer:\n%s\n", received.c_str());
      std::abort();
    }
    if (previous == std::string::npos || !repeats_previous_head(received, previous, at)) ++answers;
    previous = at;
  }
  // One answer more than requests: the refusal of a last request cut short or malformed.
  if (answers > header_ends(input) + 1) {
    std::fprintf(stderr, "%zu answers:\n%s\n", answers, received.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WebServer& web = server();
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  if (::write(ends[0], data, size) != static_cast<ssize_t>(size)) std::abort();
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (MHD_add_connection(web.daemon.get(), ends[1], reinterpret_cast<sockaddr*>(&peer),
                         sizeof peer) != MHD_YES) {
    std::abort();
  }
  const std::string received = exchange(web, ends[0]);
  ::close(ends[0]);
  for (int i = 0; i < 5; ++i) MHD_run(web.daemon.get());  // the server sees the close
  check(received, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
