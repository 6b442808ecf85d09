#pragma once

#include <string_view>

// Writes one status line to standard output and flushes it, so a pipe sees it at once.
// Standard output carries these lines and nothing else.
void print_status(std::string_view line);
