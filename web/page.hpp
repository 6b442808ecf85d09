#pragma once

#include <string>

#include "web/http_message.hpp"

// The folder that holds the running program (through /proc/self/exe).
std::string program_folder();

// The page file: ui.html beside the program (a build), or, for a program installed under
// PREFIX/lib/mekorot, PREFIX/share/mekorot/ui.html. When neither is there, where it was expected.
std::string page_file_path();

// GET /: the page file, or 404 when it is missing.
void index(const std::string& page_file, HttpResponse& response);
