#pragma once

#include <functional>

#include "web/http_message.hpp"

// POST /quit: the page's "close" control. The body must be a JSON object (json_object_body's
// refusals); the answer is sent first, and stop is called once it has gone out.
void api_quit(const HttpRequest& request, HttpResponse& response, std::function<void()> stop);
