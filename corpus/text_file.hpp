#pragma once

#include <string>

#include "corpus/text_buffer.hpp"

// True when something exists at path (a dangling link counts as missing). An error other
// than "no such file" is thrown, so a folder we may not look into is not taken for a missing file.
bool path_exists(const std::string& path);

// The whole file as UTF-8 text with CR LF and lone CR turned into LF. Throws std::runtime_error
// naming the file when it cannot be read or is not valid UTF-8 (with the byte offset).
TextBuffer read_utf8_file(const std::string& path);

// CR LF and lone CR become LF, in place; returns the new length.
std::size_t normalise_line_ends(char* text, std::size_t size);
