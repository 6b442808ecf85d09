#pragma once

#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

// Cuts connections whose request does not arrive in time: a client that trickles its headers
// or body, or opens a connection and sends nothing, holds no place for long. The clock runs
// from a connection's start, and again from the end of each answer, until a whole request
// (headers and body) has come in.
struct RequestDeadlines {
  explicit RequestDeadlines(std::chrono::milliseconds allowed);
  RequestDeadlines(const RequestDeadlines&) = delete;
  RequestDeadlines& operator=(const RequestDeadlines&) = delete;

  struct Clock {
    int socket;
    std::chrono::steady_clock::time_point deadline;
    bool running;
  };

  const std::chrono::milliseconds allowed;
  std::mutex mutex;
  std::unordered_map<const void*, Clock> clocks;  // by connection
  std::jthread watch;                             // last: it reads the members above
};

// A connection opened; socket is its descriptor, valid until deadline_forget. Its first request
// must arrive within the allowed time.
void deadline_start(RequestDeadlines& deadlines, const void* connection, int socket);
// An answer has been sent on the connection: the clock runs again for the next request.
void deadline_restart(RequestDeadlines& deadlines, const void* connection);
// The connection's request has arrived whole.
void deadline_stop(RequestDeadlines& deadlines, const void* connection);
// The connection is closing; its socket is about to be closed.
void deadline_forget(RequestDeadlines& deadlines, const void* connection);
