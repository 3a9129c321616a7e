// The program that the Debian package installed, started from its desktop entry on
// the test desktop: main window and tray icon come up, and a screenshot made with
// the system's FFmpeg reaches the upload server. tests/package/run runs this while
// the package is installed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e_support.hpp"

namespace vantrel::e2e {
namespace {

const std::filesystem::path kEntry = "/usr/share/applications/vantrel.desktop";

// The program that the desktop entry's Exec line starts, found on the PATH as a
// desktop launcher finds it.
std::string entry_program() {
    std::ifstream entry(kEntry);
    for (std::string line; std::getline(entry, line);)
        if (line.starts_with("Exec=")) return sh("command -v '" + line.substr(5, line.find(' ') - 5) + "'");
    return "";
}

TEST(InstalledProgram, StartsFromItsDesktopEntryAndUploadsAScreenshot) {
    const std::string program_path = entry_program();
    ASSERT_EQ(program_path, "/usr/bin/vantrel") << "the entry " << kEntry << " does not start the installed program";

    Sandbox sandbox;
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    sign_in(sandbox, server);

    Program program(sandbox, program_path);
    ASSERT_TRUE(program.wait_ready()) << "no main window or tray icon";

    key("ctrl+shift+s");
    ASSERT_TRUE(wait_until(overlay_shown)) << "the overlay did not come up";
    drag(150, 200, 450, 400);
    sh("xdotool mousemove 1000 900");
    ASSERT_TRUE(wait_until([&] { return clipboard().starts_with(server.url() + "/f/"); }, 60s))
        << "clipboard: " << clipboard();

    const auto stored = sandbox.root() / "stored.png";
    std::ofstream(stored, std::ios::binary) << server.file(clipboard());
    Image image = decode(stored);
    EXPECT_EQ(image.width, 300);
    EXPECT_EQ(image.height, 200);
}

}  // namespace
}  // namespace vantrel::e2e
