#pragma once

#include <cstddef>

// Copies size bytes out of a file mapping into to. False when the file was cut short under the
// mapping while copying (the read would otherwise end the program with SIGBUS).
bool copy_from_mapping(void* to, const void* from, std::size_t size);
