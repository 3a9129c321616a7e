/*
 * Checks where capture_temp_dir puts capture files and that the folder is private to the current
 * user. The usual place is a folder named after the user id inside TMPDIR. When that name is taken
 * by something unsuitable, the choice moves to "vantrel" inside XDG_RUNTIME_DIR, and without a
 * usable one there to a new folder in TMPDIR. Each test points these variables at its own
 * temporary folder before the call, and a shared helper runs the taken-name cases through both
 * fallbacks.
 */
#include "capture/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <vector>

#include "fake_ffmpeg.hpp"

namespace vantrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(CaptureTempDir, IsAPrivateFolderOfThisUserInsideTheSystemTemporaryFolder) {
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    auto dir = capture_temp_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, tmp.path() / ("vantrel-" + std::to_string(::geteuid())));
    struct stat info {};
    // Looks at the entry itself; stat would follow a link and describe its target.
    ASSERT_EQ(::lstat(dir->c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(capture_temp_dir(), dir);  // found again as it is
}

// True only for a real folder, owned by this user, with mode exactly 0700. A link fails even when
// its target would pass, because lstat does not follow it.
bool is_private_folder(const std::filesystem::path& dir) {
    struct stat info {};
    return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 0777) == 0700;
}

// Another user takes the usual name first: the captures go to a private folder
// that cannot be taken, and the squatter's entry is left alone.
struct Squat {
    const char* name;
    // Receives the path to occupy and an existing empty folder that it may link to.
    std::function<void(const std::filesystem::path& name, const std::filesystem::path& elsewhere)> squat;
};

void expect_passed_over_for_a_private_folder(const std::vector<Squat>& cases) {
    namespace fs = std::filesystem;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        ScopedEnv tmpdir("TMPDIR", tmp.path().string());
        auto name = tmp.path() / ("vantrel-" + std::to_string(::geteuid()));
        fs::path elsewhere = tmp.path() / "elsewhere";
        // Made before the name is taken, so that a link can point to it. It must still be empty at
        // the end, which shows that nothing was written through the link.
        fs::create_directory(elsewhere);
        c.squat(name, elsewhere);

        // With a runtime folder, inside it.
        fs::path runtime = tmp.path() / "run";
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        {
            // Limited to this block, so that the second half can run without the variable while
            // the usual name is still taken.
            ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.string());
            ::testing::internal::CaptureStderr();
            auto dir = capture_temp_dir();
            std::string diagnostics = ::testing::internal::GetCapturedStderr();
            ASSERT_TRUE(dir) << dir.error();
            EXPECT_EQ(*dir, runtime / "vantrel");
            EXPECT_TRUE(is_private_folder(*dir));
            // The capture must hold this one line and nothing more: the user is told which folder
            // was passed over and where the files go instead.
            EXPECT_EQ(diagnostics, "[capture] " + name.string() + " is not private to this user; capture files go to " +
                                       dir->string() + "\n");
        }

        // Without one, a new folder of the temporary folder, the same for the whole run.
        ScopedEnv no_xdg("XDG_RUNTIME_DIR", std::nullopt);
        ::testing::internal::CaptureStderr();
        auto dir = capture_temp_dir();
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(dir->parent_path(), tmp.path());
        // The new name extends the taken one: for user 1000 it starts with "vantrel-1000-".
        EXPECT_TRUE(dir->filename().string().starts_with(name.filename().string() + "-")) << *dir;
        EXPECT_TRUE(is_private_folder(*dir));
        ::testing::internal::CaptureStderr();
        // A second call must not make another folder, or the files of one run would be scattered.
        EXPECT_EQ(capture_temp_dir(), dir);
        ::testing::internal::GetCapturedStderr();

        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

TEST(CaptureTempDir, ALinkAFileOrAFolderOthersCanEnterIsPassedOverForAPrivateFolder) {
    namespace fs = std::filesystem;
    expect_passed_over_for_a_private_folder({
        {"a link to another folder", [](const fs::path& name, const fs::path& elsewhere) {
             fs::create_directory_symlink(elsewhere, name);
         }},
        {"a file", [](const fs::path& name, const fs::path&) { std::ofstream(name) << "x"; }},
        {"a folder others can enter", [](const fs::path& name, const fs::path&) {
             fs::create_directory(name);
             // Mode 0701: others cannot list the folder, but the execute bit lets them enter it,
             // and that alone rules it out.
             fs::permissions(name, fs::perms::owner_all | fs::perms::others_exec);
         }},
    });
}

TEST(CaptureTempDir, AFolderOfAnotherUserIsPassedOverForAPrivateFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
    namespace fs = std::filesystem;
    expect_passed_over_for_a_private_folder({
        {"a folder of another user", [](const fs::path& name, const fs::path&) {
             fs::create_directory(name);
             // Mode 0700 passes the permission check, so the foreign owner is the only ground for
             // refusal.
             fs::permissions(name, fs::perms::owner_all);
             // The assertion leaves only this lambda; the helper would carry on after a failure.
             ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
         }},
    });
}

// A runtime folder whose "vantrel" is taken as well still leaves a fresh folder.
TEST(CaptureTempDir, ATakenRuntimeFolderFallsBackToAFreshFolder) {
    namespace fs = std::filesystem;
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    auto name = tmp.path() / ("vantrel-" + std::to_string(::geteuid()));
    fs::create_directory_symlink(tmp.path(), name);
    fs::path runtime = tmp.path() / "run";
    fs::create_directories(runtime);
    // Both preferred names are now links to a folder this user owns, so they are refused for being
    // links, not for their target.
    fs::create_directory_symlink(tmp.path(), runtime / "vantrel");
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.string());
    ::testing::internal::CaptureStderr();
    auto dir = capture_temp_dir();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dir) << dir.error();
    // The result lies directly in the temporary folder, not under the runtime folder.
    EXPECT_EQ(dir->parent_path(), tmp.path());
    EXPECT_TRUE(is_private_folder(*dir));
}

}  // namespace
}  // namespace vantrel
