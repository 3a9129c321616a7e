#include "capture/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
    ASSERT_EQ(::lstat(dir->c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(capture_temp_dir(), dir);  // found again as it is
}

TEST(CaptureTempDir, RefusesALinkAFileOrAFolderOthersCanEnter) {
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    auto name = tmp.path() / ("vantrel-" + std::to_string(::geteuid()));
    std::string refusal = "The temporary folder " + name.string() + " is not private to this user";

    std::filesystem::create_directory(tmp.path() / "elsewhere");
    std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", name);
    EXPECT_EQ(capture_temp_dir().error(), refusal);
    std::filesystem::remove(name);

    std::ofstream(name) << "x";
    EXPECT_EQ(capture_temp_dir().error(), refusal);
    std::filesystem::remove(name);

    std::filesystem::create_directory(name);
    std::filesystem::permissions(name, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    EXPECT_EQ(capture_temp_dir().error(), refusal);
}

}  // namespace
}  // namespace vantrel
