#pragma once

#include <memory>

#include "corpus/file_io.hpp"

// Takes the lock of the working folder (the file .mekorot.lock, with flock), held until the
// returned descriptor is closed, by the process ending or crashing. A second program in the same
// folder would embed the same books into the same partial files. Throws when another program
// holds it. A folder we cannot write to needs no lock: nothing can be written there.
std::unique_ptr<FileDescriptor> lock_working_folder();
