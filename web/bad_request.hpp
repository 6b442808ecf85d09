#pragma once

#include <stdexcept>
#include <string>

// A client's mistake: answered with its status and the message, which carries no internal detail.
struct BadRequest : std::runtime_error {
  int status;
  BadRequest(int status, const std::string& message)
      : std::runtime_error(message), status(status) {}
};
