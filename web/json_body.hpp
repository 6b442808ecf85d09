#pragma once

#include <nlohmann/json.hpp>

#include "web/http_message.hpp"

// The body of a POST that must be a JSON object, declared as such (Content-Type
// application/json). Throws HttpRefusal: 415 for another media type, 400 for a body that is not
// JSON or not an object. Requiring the media type also keeps other sites' pages out: a browser
// sends a cross-site application/json POST only after a preflight this server never answers.
nlohmann::json json_object_body(const HttpRequest& request);
