/*
 * Acknowledges a request to stop and leaves the stopping itself to the response's once_sent.
 */
#include "web/quit.hpp"

#include <utility>

#include "web/json_body.hpp"

void api_quit(const HttpRequest& request, HttpResponse& response, std::function<void()> stop) {
  // Called for its refusals alone: when it throws, stop is never handed over.
  json_object_body(request);
  response.status = 200;
  response.content_type = "application/json; charset=utf-8";
  response.body = R"({"stopping":true})";
  response.once_sent = std::move(stop);
}
