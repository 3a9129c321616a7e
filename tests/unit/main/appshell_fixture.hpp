#pragma once
// A FakeShell, the application handle on it, and a private settings folder.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "main/app.hpp"
#include "shell/fake_shell.hpp"

namespace vantrel {

class AppShellTest : public ::testing::Test {
protected:
    AppShellTest() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-appshell-XXXXXX").string();
        settings_dir = mkdtemp(pattern.data());
        setenv("VANTREL_SETTINGS_DIR", settings_dir.c_str(), 1);
    }

    ~AppShellTest() override {
        // Ends the Escape watch, which runs as a task while the overlay is shown.
        if (shell.has_window("overlay")) shell.set_visible("overlay", false);
        shell.wait_for_tasks();
        unsetenv("VANTREL_SETTINGS_DIR");
        std::filesystem::remove_all(settings_dir);
    }

    std::filesystem::path settings_file() const { return settings_dir / "settings.json"; }

    void write_settings(const std::string& text) const { std::ofstream(settings_file(), std::ios::binary) << text; }

    std::optional<std::string> read_settings() const {
        std::ifstream in(settings_file(), std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Waits up to two seconds for a condition that a background task brings about.
    static bool eventually(const std::function<bool()>& condition) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::filesystem::path settings_dir;
    FakeShell shell;
    App app{shell, {}};
};

}  // namespace vantrel
