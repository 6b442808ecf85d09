#pragma once

#include <string>

#include "web/http_message.hpp"

// The folder that holds the running program (through /proc/self/exe), where ui.html lies.
std::string program_folder();

// GET /: the page file, or 404 when it is missing.
void index(const std::string& page_file, HttpResponse& response);
