#include "desktop_tools.hpp"

#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

namespace vantrel::desktop {

std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

std::vector<std::string> find_windows(const std::string& arguments) {
    std::vector<std::string> ids;
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::string output = run("xdotool search " + arguments + " 2>&1");
        if (output.find("X Error") != std::string::npos) continue;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) ids.push_back(line);
        break;
    }
    return ids;
}

std::string find_window(const std::string& arguments) {
    auto ids = find_windows(arguments);
    return ids.empty() ? "" : ids.front();
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::vector<MappedWindow> mapped_windows(const std::string& class_name) {
    std::vector<MappedWindow> windows;
    for (const std::string& id : find_windows("--onlyvisible --classname '" + class_name + "'")) {
        MappedWindow window{id, run("xdotool getwindowname " + id + " 2>/dev/null")};
        std::istringstream info(run("xwininfo -id " + id + " 2>/dev/null"));
        std::string line;
        while (std::getline(info, line)) {
            if (auto at = line.find("Width: "); at != std::string::npos) window.width = std::stoi(line.substr(at + 7));
            if (auto at = line.find("Height: "); at != std::string::npos) window.height = std::stoi(line.substr(at + 8));
        }
        windows.push_back(window);
    }
    return windows;
}

std::vector<MappedWindow> mapped_program_windows(const std::string& class_name) {
    static const std::set<std::string> titles = {"Vantrel", "Capture Overlay", "Uploading...", "Recording",
                                                 "Region Border"};
    std::vector<MappedWindow> windows;
    for (const MappedWindow& w : mapped_windows(class_name))
        if (titles.contains(w.title)) windows.push_back(w);
    return windows;
}

bool popup_menu_shown(const std::string& class_name) {
    for (const std::string& id : find_windows("--onlyvisible --classname '" + class_name + "'"))
        if (run("xprop -id " + id + " _NET_WM_WINDOW_TYPE 2>/dev/null").find("_NET_WM_WINDOW_TYPE_POPUP_MENU") !=
            std::string::npos)
            return true;
    return false;
}

bool close_with_alt_f4(const std::string& window_id, const std::function<bool()>& closed) {
    return wait_until(
        [&] {
            if (closed()) return true;
            run("xdotool windowactivate --sync " + window_id + " key alt+F4 2>/dev/null");
            return wait_until(closed, std::chrono::seconds(3));
        },
        std::chrono::seconds(60));
}

std::string tray_icon_geometry(const std::string& title) {
    // The icon's window sits a few levels below trayer: its socket, its panel.
    for (const std::string& id : find_windows("--onlyvisible --name '^" + title + "$'")) {
        std::string geometry = run(
            "p=" + id + "; in_tray=;"
            " for level in 1 2 3 4; do"
            "   p=$(xwininfo -tree -id $p 2>/dev/null | awk '/Parent window id:/ {print $4}');"
            "   [ -n \"$p\" ] && xprop -id $p WM_CLASS 2>/dev/null | grep -q trayer && in_tray=1;"
            " done;"
            " [ -n \"$in_tray\" ] && xwininfo -id " + id + " 2>/dev/null | awk '/Absolute upper-left X/ {x=$4}"
            "   /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}'");
        if (!geometry.empty()) return geometry;
    }
    return "";
}

}  // namespace vantrel::desktop
