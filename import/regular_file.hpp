#pragma once

#include <simdjson.h>

#include <stdexcept>
#include <string>

// Something at a path the importer reads that is not a regular file: a named pipe (opening it
// would wait for a writer that never comes), a folder, a device.
struct NotARegularFile : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The whole of a file of the export, or of one an earlier run left, opened without waiting on
// whatever is there. Throws NotARegularFile naming path for anything but a regular file, and
// std::runtime_error naming it when it cannot be read.
simdjson::padded_string read_regular_file(const std::string& path);

// False when nothing is at path; throws NotARegularFile when something other than a regular file
// (or a link to one) is, saying what could not be done with it ("cannot read").
bool regular_file_exists(const std::string& path, const std::string& what = "cannot read");
