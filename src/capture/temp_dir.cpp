#include "capture/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "capture/process.hpp"

namespace vantrel {
namespace {

// Creates the folder with mode 0700 when it is missing, and tells whether it is
// a folder of this user that no one else can enter. Checked through a descriptor
// opened without following links, so that the folder checked is the folder found.
bool is_private_folder(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    return fd && ::fstat(fd.get(), &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// The folder that mkdtemp made in a temporary folder, kept for the rest of the
// run so that each capture does not make one more.
struct FreshFolder {
    std::mutex lock;
    std::filesystem::path base;
    std::filesystem::path dir;
};

FreshFolder& fresh_folder() {
    static FreshFolder folder;
    return folder;
}

// A folder that no one else can have taken first: inside the user's runtime folder
// when the session has one, else a new folder with a random name.
std::optional<std::filesystem::path> unclaimable_folder(const std::filesystem::path& base) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        std::filesystem::path dir = std::filesystem::path(runtime) / "vantrel";
        if (is_private_folder(dir)) return dir;
    }
    FreshFolder& fresh = fresh_folder();
    std::lock_guard lock(fresh.lock);
    if (fresh.base == base && is_private_folder(fresh.dir)) return fresh.dir;
    std::string pattern = (base / ("vantrel-" + std::to_string(::geteuid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr || !is_private_folder(pattern)) return std::nullopt;
    fresh.base = base;
    fresh.dir = pattern;
    return fresh.dir;
}

}  // namespace

Result<std::filesystem::path> capture_temp_dir() {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) return fail("No temporary folder: " + error.message());
    std::filesystem::path dir = base / ("vantrel-" + std::to_string(::geteuid()));
    if (is_private_folder(dir)) return dir;

    // Another user, or a link, holds the usual name: the captures go elsewhere
    // rather than stop.
    auto fallback = unclaimable_folder(base);
    if (!fallback) return fail("The temporary folder " + dir.string() + " is not private to this user");
    std::fprintf(stderr, "[capture] %s is not private to this user; capture files go to %s\n", dir.c_str(),
                 fallback->c_str());
    return *fallback;
}

}  // namespace vantrel
