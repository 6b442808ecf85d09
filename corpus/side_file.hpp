#pragma once

#include <cstdint>
#include <string>

// The files the program keeps beside the texts (an index, a cache's digests) are read the way the
// texts are: opened without waiting, and refused naming the file when something else stands in
// their place.

// Opens path to read (-1 and errno when it cannot): without O_NONBLOCK, opening a FIFO would wait
// for a writer that never comes.
int open_without_waiting(const std::string& path);

// The size of the file open as fd. A folder, a FIFO or a device in its place throws
// std::runtime_error naming path ("cannot read {path}: it is not a regular file"), followed by
// advice when there is any.
std::uint64_t regular_file_size(int fd, const std::string& path, const std::string& advice = "");

// Whether the file open as fd, of that size, has a hole: one that was written whole, as the
// program writes its files, has none, so holes are a file made to look large.
bool has_hole(int fd, std::uint64_t size);
