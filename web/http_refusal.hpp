#pragma once

#include <stdexcept>
#include <string>

// A request answered with another status than 200 and a message for the client, which carries
// no internal detail: a client's mistake (400, 415), or a page file that is not there (404).
struct HttpRefusal : std::runtime_error {
  int status;
  HttpRefusal(int status, const std::string& message)
      : std::runtime_error(message), status(status) {}
};
