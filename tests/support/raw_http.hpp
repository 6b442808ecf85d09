#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

// A client connection that sends bytes exactly as given, for requests no HTTP client would
// write, and reads what comes back until the server closes or a time runs out.
struct RawConnection {
  int fd = -1;

  explicit RawConnection(int port = 5000) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawConnection() {
    if (fd >= 0) ::close(fd);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // The bytes written before the server stopped taking them.
  std::size_t send(const std::string& bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }

  // What arrives until the server closes (closed true) or nothing comes for quiet.
  struct Received {
    std::string bytes;
    bool closed = false;
  };
  Received receive(std::chrono::milliseconds quiet) const {
    Received out;
    char buffer[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        out.closed = true;
        return out;
      }
      out.bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
};

struct RawResponse {
  int status = 0;
  std::string headers;  // as sent, lower-cased
  std::string body;
};

// The responses in a byte stream, in order; 1xx interim answers are left out. A response cut
// short ends the list.
inline std::vector<RawResponse> parse_responses(const std::string& stream) {
  std::vector<RawResponse> responses;
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::size_t head_end = stream.find("\r\n\r\n", at);
    if (head_end == std::string::npos || stream.compare(at, 5, "HTTP/") != 0) break;
    RawResponse response;
    response.status = std::atoi(stream.c_str() + stream.find(' ', at) + 1);
    for (std::size_t i = at; i < head_end; ++i) {
      response.headers += static_cast<char>(std::tolower(static_cast<unsigned char>(stream[i])));
    }
    at = head_end + 4;
    if (response.status < 200) continue;
    const std::size_t length_at = response.headers.find("content-length:");
    const std::size_t length =
        length_at == std::string::npos
            ? 0
            : std::strtoull(response.headers.c_str() + length_at + 15, nullptr, 10);
    if (at + length > stream.size()) break;
    response.body = stream.substr(at, length);
    at += length;
    responses.push_back(std::move(response));
  }
  return responses;
}
