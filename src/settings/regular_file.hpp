#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>

namespace vantrel {

// A file open for reading, and what fstat told of it. The caller closes fd.
struct RegularFile {
    int fd = -1;
    struct stat info {};
};

// Why a file was not opened: the errno of open() or fstat(), or 0 when the path
// holds something other than a regular file.
struct NotOpened {
    int error = 0;
    bool not_regular() const { return error == 0; }
};

// Opens the path for reading, with `flags` added, and keeps it open only when it
// is a regular file. It is opened without waiting: a named pipe or a device put in
// a file's place would otherwise hold the caller in open() until something writes.
std::expected<RegularFile, NotOpened> open_regular_file(const std::filesystem::path& path, int flags = 0);

}  // namespace vantrel
