#include "capture/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "capture/process.hpp"
#include "common/os_error.hpp"

namespace vantrel {

Result<std::filesystem::path> capture_temp_dir() {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) return fail("No temporary folder: " + error.message());
    std::filesystem::path dir = base / ("vantrel-" + std::to_string(::geteuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));

    // Checked through a descriptor opened without following links, so that the
    // folder checked is the folder found.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        return fail("The temporary folder " + dir.string() + " is not private to this user");
    }
    return dir;
}

}  // namespace vantrel
