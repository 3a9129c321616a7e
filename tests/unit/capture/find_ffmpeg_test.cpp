/*
 * Checks where find_ffmpeg looks and what it refuses to take: first the PATH, then binaries under
 * the resource folder, then binaries under the build folder if one is given. Each test lays out
 * small script files in its own temporary folder, points PATH there and compares the path or the
 * error that comes back. FindFfmpegPassesOver adds a table of bad entries, each tried in the
 * resource folder and again on the PATH. The files are never run, so their content does not
 * matter.
 */
#include "capture/ffmpeg_locate.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <vector>

#include "fake_ffmpeg.hpp"
#include "shell/fake_shell.hpp"
#include "unit/error_of.hpp"

namespace vantrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::error_of;

// Sets the mode outright, so the umask cannot leave the file writable by its group or others. The
// modes are 0700 or 0400, and missing parent folders are created.
void make_file(const std::filesystem::path& path, bool executable) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    std::filesystem::permissions(path, executable ? std::filesystem::perms::owner_all
                                                   : std::filesystem::perms::owner_read);
}

class FindFfmpeg : public ::testing::Test {
protected:
    // Names the app folder without creating it, so a search finds nothing there until a test puts
    // a file in its binaries folder.
    FindFfmpeg() { shell.set_resource_dir(dir.path() / "app"); }

    TempDir dir;
    FakeShell shell;
    CaptureProfile x11 = CaptureProfile::x11(":0");
    // Given to find_ffmpeg as the build folder. It is built from dir, which must therefore be
    // declared before it.
    std::filesystem::path build = dir.path() / "src";
    const std::string not_found = "FFmpeg not found. Install ffmpeg or place it in the binaries directory.";
};

// Entries that another user could have planted, or could still swap, are passed
// over, in the binaries folders and on the PATH alike.
class FindFfmpegPassesOver : public FindFfmpeg {
protected:
    std::filesystem::path binaries = dir.path() / "app" / "binaries";
    std::filesystem::path ffmpeg = binaries / "ffmpeg";

    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    // Tries each case twice: with PATH unset the entry can be met only in the resource folder, and
    // then PATH names that same folder. No build folder is passed, so nothing else could answer
    // and the expected result is not_found both times.
    void expect_passed_over(const std::vector<Case>& cases) {
        ScopedEnv no_path("PATH", std::nullopt);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Clears what the last case planted, the links and the folder modes included; a
            // leftover link would make the next create_symlink throw.
            std::filesystem::remove_all(binaries.parent_path());
            std::filesystem::remove_all(dir.path() / "elsewhere");
            c.plant();
            EXPECT_EQ(error_of(find_ffmpeg(shell, x11, std::nullopt)), not_found);
            // Lives for one turn of the loop, after which PATH is unset again for the next case.
            ScopedEnv path("PATH", binaries.string());
            EXPECT_EQ(error_of(find_ffmpeg(shell, x11, std::nullopt)), not_found);
        }
    }
};

TEST_F(FindFfmpeg, ThePathComesFirstInItsOrderAndSkipsWhatCannotRun) {
    make_file(dir.path() / "a" / "ffmpeg", false);  // not executable
    std::filesystem::create_directories(dir.path() / "b" / "ffmpeg");  // a folder
    make_file(dir.path() / "c" / "ffmpeg", true);
    make_file(dir.path() / "d" / "ffmpeg", true);
    make_file(dir.path() / "app" / "binaries" / "ffmpeg", true);
    std::string folders;
    // The missing folder, the file without execute rights and the folder named ffmpeg are passed
    // over in turn, so c answers before d and before the resource folder.
    for (const char* name : {"missing", "a", "b", "c", "d"}) folders += (dir.path() / name).string() + ":";
    ScopedEnv path("PATH", folders);
    EXPECT_EQ(find_ffmpeg(shell, x11, build), dir.path() / "c" / "ffmpeg");
}

TEST_F(FindFfmpeg, ARelativePathFolderIsTakenAgainstTheWorkingFolder) {
    make_file(dir.path() / "rel" / "ffmpeg", true);
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    ScopedEnv path("PATH", "rel");
    auto found = find_ffmpeg(shell, x11, build);
    // Put back before the assertion, which returns from the test on failure and would leave later
    // tests in a folder that is about to be removed.
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(found) << found.error();
    // Joining with dir works for either form of the result: a relative path is taken against it,
    // and an absolute one replaces it.
    EXPECT_TRUE(std::filesystem::equivalent(dir.path() / *found, dir.path() / "rel" / "ffmpeg"));
}

TEST_F(FindFfmpeg, ThenTheResourceFolderThenTheBuildFolder) {
    ScopedEnv path("PATH", std::nullopt);
    EXPECT_EQ(error_of(find_ffmpeg(shell, x11, build)), not_found);

    make_file(build / "binaries" / "ffmpeg", true);
    EXPECT_EQ(find_ffmpeg(shell, x11, build), build / "binaries" / "ffmpeg");
    // Without a build folder (a release) only the resource folder is tried.
    EXPECT_EQ(error_of(find_ffmpeg(shell, x11, std::nullopt)), not_found);

    // With a file now in both places, the resource folder wins over the build folder.
    make_file(dir.path() / "app" / "binaries" / "ffmpeg", true);
    EXPECT_EQ(find_ffmpeg(shell, x11, build), dir.path() / "app" / "binaries" / "ffmpeg");
    EXPECT_EQ(shell.log_of({"resource_dir"}).size(), 4u);  // asked afresh each time, nothing cached
}

TEST_F(FindFfmpegPassesOver, AnythingButARegularExecutableFileThatOnlyItsOwnerCanWrite) {
    namespace fs = std::filesystem;
    const fs::path elsewhere = dir.path() / "elsewhere";
    expect_passed_over({
        {"a folder", [&] { fs::create_directories(ffmpeg); }},
        {"a file that cannot be run", [&] { make_file(ffmpeg, false); }},
        {"a named pipe", [&] { fs::create_directories(binaries); ASSERT_EQ(::mkfifo(ffmpeg.c_str(), 0755), 0); }},
        {"a file others can write",
         [&] {
             make_file(ffmpeg, true);
             fs::permissions(ffmpeg, fs::perms(0757));
         }},
        {"a file its group can write",
         [&] {
             make_file(ffmpeg, true);
             fs::permissions(ffmpeg, fs::perms(0775));
         }},
        {"a folder others can write",
         [&] {
             make_file(ffmpeg, true);
             // The sticky bit keeps others from replacing a file they do not own, yet a folder
             // that others can write is still passed over.
             fs::permissions(binaries, fs::perms(01777));
         }},
        {"a link to a file in a folder others can write",
         [&] {
             make_file(elsewhere / "ffmpeg", true);
             // The link and its folder are in order here; what fails is the folder of the target,
             // where the file could be swapped. The next case turns this round, with a good target
             // and an open folder around the link.
             fs::permissions(elsewhere, fs::perms(0777));
             fs::create_directories(binaries);
             fs::create_symlink(elsewhere / "ffmpeg", ffmpeg);
         }},
        {"a link in a folder others can write",
         [&] {
             make_file(elsewhere / "ffmpeg", true);
             fs::create_directories(binaries);
             fs::permissions(binaries, fs::perms(0777));
             fs::create_symlink(elsewhere / "ffmpeg", ffmpeg);
         }},
        {"a link to nothing",
         [&] {
             fs::create_directories(binaries);
             fs::create_symlink(elsewhere / "ffmpeg", ffmpeg);
         }},
    });

    // A link to a file in a safe folder is the safe file.
    ScopedEnv no_path("PATH", std::nullopt);
    // The last case left a link to nothing in place, so the folders are cleared before the
    // accepted case is built.
    fs::remove_all(binaries.parent_path());
    fs::remove_all(elsewhere);
    make_file(elsewhere / "ffmpeg", true);
    fs::create_directories(binaries);
    fs::create_symlink(elsewhere / "ffmpeg", ffmpeg);
    // The answer is the link as it was found, not the file it leads to.
    EXPECT_EQ(find_ffmpeg(shell, x11, std::nullopt), ffmpeg);
}

TEST_F(FindFfmpegPassesOver, AFileOrFolderOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    expect_passed_over({
        {"a file of another user",
         [&] {
             make_file(ffmpeg, true);
             // Readable and runnable for everyone, so that the owner is the one thing left to
             // object to.
             std::filesystem::permissions(ffmpeg, std::filesystem::perms(0755));
             ASSERT_EQ(::chown(ffmpeg.c_str(), 65534, 65534), 0);
         }},
        {"a folder of another user",
         [&] {
             make_file(ffmpeg, true);
             ASSERT_EQ(::chown(binaries.c_str(), 65534, 65534), 0);
         }},
    });
}

TEST_F(FindFfmpeg, AResourceFolderErrorStopsTheSearchEvenWhenTheBuildFolderHasIt) {
    // An empty PATH offers no ffmpeg, so the search gets as far as the resource folder. Its error
    // must come back even though the build folder holds a usable file.
    ScopedEnv path("PATH", "");
    make_file(build / "binaries" / "ffmpeg", true);
    shell.fail_on("resource_dir", "no executable path");
    EXPECT_EQ(error_of(find_ffmpeg(shell, x11, build)), "resource dir error: no executable path");
}

TEST_F(FindFfmpeg, WindowsProfileTriesEachPathextExtensionAndLooksForFfmpegExe) {
    make_file(dir.path() / "w1" / "ffmpeg", true);  // no extension: not a Windows program name
    // Has no execute bit and is still accepted: under the Windows profile the extension decides.
    // The capitals match the entry in PATHEXT, which matters on a file system that heeds case.
    make_file(dir.path() / "w2" / "ffmpeg.EXE", false);
    make_file(build / "binaries" / "ffmpeg", true);
    ScopedEnv path("PATH", (dir.path() / "w1").string() + ";" + (dir.path() / "w2").string());
    ScopedEnv pathext("PATHEXT", ".COM;.EXE;.BAT");
    auto windows = CaptureProfile::windows();
    EXPECT_EQ(find_ffmpeg(shell, windows, build), dir.path() / "w2" / "ffmpeg.EXE");

    ScopedEnv no_path("PATH", std::nullopt);
    // The build folder already holds a plain ffmpeg, which is not taken under this profile; the
    // file added next, with .exe, is.
    EXPECT_EQ(error_of(find_ffmpeg(shell, windows, build)), not_found);
    make_file(build / "binaries" / "ffmpeg.exe", false);
    EXPECT_EQ(find_ffmpeg(shell, windows, build), build / "binaries" / "ffmpeg.exe");
}

}  // namespace
}  // namespace vantrel
