#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Flushes the file behind fd to disk; throws naming path.
void sync_file(int fd, const std::string& path);

// Renames from over to and flushes the folder, so the new name survives a crash.
void durable_rename(const std::string& from, const std::string& to);

// Flushes a folder's entries (new names, removed ones) to disk, where the file system allows it.
void sync_folder(const std::string& folder);

// Writes bytes to path and flushes them to disk; a failure removes the file.
void write_file_flushed(const std::string& path, std::string_view bytes);

// Writes bytes to path.tmp, flushes it, and renames it over path (durable_rename): a reader sees
// the old file or the new one whole. A failure removes the temporary file.
void write_file_durably(const std::string& path, std::string_view bytes);

// A name that stays in its folder: not empty, "." or "..", and without a slash or a NUL.
bool is_plain_file_name(std::string_view name);

// The error of a failed call on path, with errno's text.
[[noreturn]] void throw_file_error(const std::string& what, const std::string& path, int err);

// Closes a file descriptor when it goes out of scope.
struct FileDescriptor {
  int fd = -1;
  explicit FileDescriptor(int fd) : fd(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
};

// Writes all of size bytes at offset, or throws.
void write_all(int fd, const void* data, std::size_t size, std::size_t offset,
               const std::string& path);

// Reads all of size bytes at offset; false when the file ends first or cannot be read.
bool read_all(int fd, void* to, std::size_t size, std::size_t offset);

// The whole file's bytes; throws naming path when it cannot be read.
std::string read_whole_file(const std::string& path);

// The files the program reads back (the texts, an index, a cache's digests, a journal) are opened
// without waiting, and refused naming the file when something else stands in their place.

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
