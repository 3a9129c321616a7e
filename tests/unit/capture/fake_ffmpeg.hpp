/*
 * Gives the capture tests a private world to run in: temporary folders, environment variables that
 * are put back, and a scripted ffmpeg that records how it was called. FakeFfmpeg ties these
 * together by building a folder tree, pointing PATH, FAKE_FFMPEG_DIR and TMPDIR into it, and
 * reading the script's records back from state/calls. The environment belongs to the whole
 * process, so two such objects must be destroyed in the reverse order of their creation.
 */
#pragma once
// The fake ffmpeg of tests/fixtures/ffmpeg, installed as the only "ffmpeg" on the
// PATH for the life of the object, with the capture folder moved under a private
// TMPDIR. See the script for the behaviour files that set() writes.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vantrel::testing {

// Reads in binary, so NUL bytes and carriage returns survive. A file that cannot be opened reads
// as an empty string, not as an error.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// An item is added when its closing NUL is met, so "a\0\0" gives "a" and "", while text after the
// last NUL is dropped. Empty arguments are therefore kept.
inline std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    for (char c : text) {
        if (c == '\0') {
            items.push_back(item);
            item.clear();
        } else {
            item.push_back(c);
        }
    }
    return items;
}

inline std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(VANTREL_SOURCE_DIR) / "tests" / "fixtures" / "ffmpeg" / name;
}

// Sets an environment variable for the life of the object and restores it after.
class ScopedEnv {
public:
    // The old value is copied before the change, because the pointer from getenv may not outlive
    // setenv. A value of nullopt unsets the variable, which differs from setting it to an empty
    // string.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Kept as a bare pointer and used again in the destructor, so the name must outlive the
    // object, as a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX").string();
        // mkdtemp creates the folder and writes the final name over the X's in place, hence the
        // buffer that can be changed.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class FakeFfmpeg {
public:
    FakeFfmpeg()
        : bin_(make_bin(root_.path())),
          path_("PATH", bin_.string()),
          state_("FAKE_FFMPEG_DIR", (root_.path() / "state").string()),
          tmpdir_("TMPDIR", make_dir(root_.path() / "tmp").string()) {
        std::filesystem::create_directories(root_.path() / "state");
    }

    std::filesystem::path program() const { return bin_ / "ffmpeg"; }
    std::filesystem::path tmp() const { return root_.path() / "tmp"; }

    // Writes the behaviour file KIND.KEY (see the script).
    void set(const std::string& kind, const std::string& key, const std::string& text) const {
        std::ofstream(root_.path() / "state" / (kind + "." + key), std::ios::binary) << text;
    }

    // The calls folder may not exist before the first run, which counts as zero calls.
    int calls() const {
        std::error_code error;
        auto dir = root_.path() / "state" / "calls";
        if (!std::filesystem::exists(dir, error)) return 0;
        return static_cast<int>(std::distance(std::filesystem::directory_iterator(dir), {}));
    }
    std::filesystem::path call_dir(int call) const {
        return root_.path() / "state" / "calls" / std::to_string(call);
    }
    std::vector<std::string> args(int call) const { return split_nul(read_file(call_dir(call) / "args")); }
    std::map<std::string, std::string> env(int call) const {
        std::map<std::string, std::string> result;
        for (const std::string& entry : split_nul(read_file(call_dir(call) / "env"))) {
            // Cuts at the first equals sign, so a value may contain more of them.
            size_t eq = entry.find('=');
            result[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        return result;
    }
    // The descriptors the script had open, less bash's own copy of the script (255).
    std::set<int> fds(int call) const {
        std::set<int> result;
        std::istringstream lines(read_file(call_dir(call) / "fds"));
        for (int fd; lines >> fd;) {
            if (fd != 255) result.insert(fd);
        }
        return result;
    }
    std::string stdin_bytes(int call) const { return read_file(call_dir(call) / "stdin"); }

private:
    static std::filesystem::path make_dir(const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        return dir;
    }
    static std::filesystem::path make_bin(const std::filesystem::path& root) {
        auto bin = make_dir(root / "bin");
        std::filesystem::copy_file(fixture("fake-ffmpeg"), bin / "ffmpeg");
        // Owner rights alone: a copy that its group or others could write would be passed over by
        // find_ffmpeg.
        std::filesystem::permissions(bin / "ffmpeg", std::filesystem::perms::owner_all);
        return bin;
    }

    // Must stay the first member: the others are built from its path, and being destroyed last it
    // removes the tree only after the environment is restored.
    TempDir root_;
    std::filesystem::path bin_;
    ScopedEnv path_;
    ScopedEnv state_;
    ScopedEnv tmpdir_;
};

}  // namespace vantrel::testing
