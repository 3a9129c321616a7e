#pragma once
// What the screenshot and recording tests run against: the real capture engine
// driving the fake ffmpeg script, the real upload client talking to the fake
// upload server on 127.0.0.1, a settings file in a private folder, and FakeShell.
// The 400 ms pause is recorded in the shell's log as "sleep 400" instead of slept.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../capture/fake_ffmpeg.hpp"
#include "fake_server/fake_server.hpp"
#include "main/app.hpp"
#include "main/overlay.hpp"
#include "shell/fake_shell.hpp"

namespace vantrel::testing {

using Lines = std::vector<std::string>;

// FakeShell that lets a test act at the moment a window is shown.
class HookedShell : public FakeShell {
public:
    std::function<void(std::string_view label)> before_show;
    Result<void> show(std::string_view label) override {
        if (before_show) before_show(label);
        return FakeShell::show(label);
    }
};

// The argument that follows `name` on an FFmpeg command line, or "" when there is none.
inline std::string arg_after(const std::vector<std::string>& args, std::string_view name) {
    auto it = std::find(args.begin(), args.end(), name);
    return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
}

class WorkflowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        api_key = server.add_account("user@example.com", "secret1");
        write_settings({});
    }

    // The settings file: a signed-in user with the given members changed.
    void write_settings(const nlohmann::json& changes) {
        nlohmann::json settings = {{"server_url", server.base_url()},
                                   {"api_key", api_key},
                                   {"audio_device", ""},
                                   {"fps", 30},
                                   {"hotkey", "Ctrl+Alt+R"},
                                   {"screenshot_hotkey", "Ctrl+Shift+S"},
                                   {"output_format", "both"},
                                   {"quality", 50},
                                   {"show_cursor", true}};
        if (!changes.is_null()) settings.update(changes);
        std::ofstream(settings_dir.path() / "settings.json") << settings.dump(2);
    }

    // The shell's log with each recorded pause in its place.
    Lines log_with_pauses() const {
        Lines log = shell.log();
        std::lock_guard lock(pauses_mutex);
        for (auto it = pauses.rbegin(); it != pauses.rend(); ++it)
            log.insert(log.begin() + static_cast<std::ptrdiff_t>(it->first), it->second);
        return log;
    }

    // The lines that show what the user sees: windows shown and hidden, events,
    // notifications, the clipboard and the pauses.
    Lines visible_steps() const {
        Lines steps;
        for (const std::string& line : log_with_pauses()) {
            for (std::string_view verb : {"hide ", "show ", "emit ", "notify ", "clipboard ", "sleep "})
                if (line.starts_with(verb)) steps.push_back(line);
        }
        return steps;
    }

    // Forgets what happened so far: the shell's log and the pauses.
    void clear_log() {
        shell.clear_log();
        std::lock_guard lock(pauses_mutex);
        pauses.clear();
    }

    // The capture files left in the temporary folder.
    std::vector<std::filesystem::path> capture_files() const {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(ffmpeg.tmp())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("vantrel-shot-") || name.starts_with("morva-capture-")) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    FakeFfmpeg ffmpeg;
    TempDir settings_dir;
    ScopedEnv settings_env{"VANTREL_SETTINGS_DIR", settings_dir.path().string()};
    fake_server::FakeServer server;
    std::string api_key;
    HookedShell shell;
    App app{shell, {}};

    mutable std::mutex pauses_mutex;
    std::vector<std::pair<std::size_t, std::string>> pauses;
    Pause pause = [this](std::chrono::milliseconds duration) {
        std::size_t at = shell.log().size();
        std::lock_guard lock(pauses_mutex);
        pauses.emplace_back(at, "sleep " + std::to_string(duration.count()));
    };
};

}  // namespace vantrel::testing
