/*
 * Opens first and checks the type on the descriptor, so the file tested is the very one handed
 * back, even if the path changes meanwhile.
 */
#include "settings/regular_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel {

std::expected<RegularFile, NotOpened> open_regular_file(const std::filesystem::path& path, int flags) {
    RegularFile file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
    if (file.fd < 0) return std::unexpected(NotOpened{errno});
    NotOpened failure;
    if (::fstat(file.fd, &file.info) != 0) {
        // Copied before close(), which may overwrite errno.
        failure.error = errno;
    } else if (S_ISREG(file.info.st_mode)) {
        return file;
    }
    ::close(file.fd);
    return std::unexpected(failure);
}

}  // namespace vantrel
