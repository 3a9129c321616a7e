#include "capture/screenshot.hpp"
#include "capture/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "fake_ffmpeg.hpp"
#include "shell/fake_shell.hpp"
#include "unit/error_of.hpp"

namespace vantrel {
namespace {

using ::testing::ElementsAre;
using testing::error_of;

class CaptureRegionPng : public ::testing::Test {
protected:
    testing::FakeFfmpeg ffmpeg;
    testing::ScopedEnv display{"DISPLAY", ":42"};
    FakeShell shell;
};

TEST_F(CaptureRegionPng, RunsOneGrabIntoAFreshPngOfTheCaptureFolder) {
    ffmpeg.set("shot", "output", "67");
    auto png = capture_region_png(shell, 10, 20, 301, 157);
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(png->parent_path().parent_path(), ffmpeg.tmp());
    EXPECT_TRUE(std::regex_match(png->filename().string(),
                                 std::regex("vantrel-shot-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.png")));
    EXPECT_EQ(std::filesystem::file_size(*png), 67u);
    ASSERT_EQ(ffmpeg.calls(), 1);
    EXPECT_THAT(ffmpeg.args(0), ElementsAre("-loglevel", "level+info", "-f", "x11grab", "-grab_x", "10", "-grab_y", "20", "-video_size",
                                            "301x157", "-i", ":42", "-frames:v", "1", "-update", "1", "-y",
                                            png->string()));
    EXPECT_EQ(ffmpeg.env(0).at("__COMPAT_LAYER"), "HighDpiAware");
    EXPECT_EQ(ffmpeg.fds(0), (std::set<int>{0, 1, 2}));

    auto second = capture_region_png(shell, 10, 20, 301, 157);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *png);
}

TEST_F(CaptureRegionPng, FailureQuotesTheFirstErrorElseTheLastLineThatIsNotBlank) {
    struct Case {
        std::string stderr_text;
        std::string exit;
        std::string output;  // bytes written, or empty for no file
        std::string error;
    };
    for (const Case& c : {
             Case{"x11grab: cannot open\n  Capture area 10x20 outside the screen  \n\n \t\n", "1", "",
                  "FFmpeg could not capture that region:   Capture area 10x20 outside the screen  "},
             Case{"", "1", "5", "FFmpeg could not capture that region: "},
             // The first error names the cause; what FFmpeg writes after it does not.
             Case{"[info] Output #0, image2\nframe=    1 fps=0.0\r[error] av_interleaved_write_frame(): No space "
                  "left on device\n[error] Error writing trailer: No space left on device\n[info] Conversion failed!\n",
                  "1", "3", "FFmpeg could not capture that region: av_interleaved_write_frame(): No space left on device"},
             Case{"[info] Output #0, image2\n[x11grab @ 0x5f] [warning] Conversion failed!\n", "1", "",
                  "FFmpeg could not capture that region: [x11grab @ 0x5f] Conversion failed!"},
             // Success status without a file is a failure too.
             Case{"Output file is empty, nothing was encoded\n", "0", "",
                  "FFmpeg could not capture that region: Output file is empty, nothing was encoded"},
         }) {
        ffmpeg.set("shot", "stderr", c.stderr_text);
        ffmpeg.set("shot", "exit", c.exit);
        ffmpeg.set("shot", "output", c.output);
        auto png = capture_region_png(shell, -1920, 0, 100, 100);
        ASSERT_FALSE(png);
        EXPECT_EQ(png.error(), c.error);
        // Nothing of a failed grab stays behind, also when FFmpeg began to write.
        for (const auto& entry : std::filesystem::directory_iterator(*capture_temp_dir()))
            EXPECT_NE(entry.path().filename().string().rfind("vantrel-shot-", 0), 0u) << entry.path();
    }
}

TEST_F(CaptureRegionPng, PassesOnTheErrorsOfFindingAndStartingFfmpeg) {
    // Stays unset for the whole test, so both shells are asked for their resource folder.
    testing::ScopedEnv no_path("PATH", std::nullopt);
    shell.set_resource_dir(ffmpeg.tmp() / "app");
    // The scripted failure takes precedence over the folder set just above.
    shell.fail_on("resource_dir", "gone");
    EXPECT_EQ(error_of(capture_region_png(shell, 0, 0, 10, 10)), "resource dir error: gone");

    // Found, but not a program: the start fails with the system's text.
    FakeShell other;
    other.set_resource_dir(ffmpeg.tmp() / "app");
    std::filesystem::path binary = ffmpeg.tmp() / "app" / "binaries" / "ffmpeg";
    std::filesystem::create_directories(binary.parent_path());
    std::ofstream(binary) << "not a program";
    // Executable, so it is accepted as FFmpeg and fails only when it is run.
    std::filesystem::permissions(binary, std::filesystem::perms(0755));
    EXPECT_EQ(error_of(capture_region_png(other, 0, 0, 10, 10)), "Exec format error (os error 8)");
}

}  // namespace
}  // namespace vantrel
