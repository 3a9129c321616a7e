/*
 * Learns the state of the test desktop by running command-line tools and parsing the text they
 * print. execute() sits under every query; run(), run_on_window(), find_windows() and clipboard()
 * differ in which results they accept as an answer and which they turn into a test failure. The
 * window queries take ids from find_windows() and then ask about each id separately, so a window
 * may vanish between the two steps and has to be tolerated. The recording helpers at the end work
 * on FFmpeg's log: flashes_and_beeps() gathers times, beep_offset() compares one flash with the
 * beeps, and middle_of() condenses a list of values.
 */
#include "desktop_tools.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace vantrel::desktop {

namespace {

void strip_newlines(std::string& text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
}

std::string describe(const std::string& command, const Outcome& outcome) {
    return "`" + command + "` exited with " + std::to_string(outcome.status) + ": " + outcome.err;
}

}  // namespace

Outcome execute(const std::string& command) {
    Outcome outcome;
    char err_path[] = "/tmp/vantrel-desktop-err.XXXXXX";
    const int err_fd = ::mkstemp(err_path);
    // The status is still -1 here, so callers see a missing temporary file as a failed command.
    if (err_fd < 0) return outcome;
    ::close(err_fd);
    // popen() hands back standard output only, so standard error goes through a file. The braces
    // make the redirection cover a whole list or pipeline instead of its last command.
    FILE* pipe = ::popen(("{ " + command + "\n} 2>" + err_path).c_str(), "r");
    if (pipe) {
        char buffer[4096];
        // Reads to the end before pclose(), which waits for the shell: a command blocked on a full
        // pipe would never exit.
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) outcome.out.append(buffer, n);
        const int status = ::pclose(pipe);
        if (status != -1 && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    }
    std::ifstream err(err_path);
    outcome.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    ::unlink(err_path);
    // Removes every trailing newline, so "a\n\n" becomes "a"; outcome.err keeps its own.
    strip_newlines(outcome.out);
    return outcome;
}

std::string run(const std::string& command) {
    Outcome outcome = execute(command);
    // ADD_FAILURE() does not end the test, so the caller goes on with whatever was printed.
    if (outcome.status != 0) ADD_FAILURE() << describe(command, outcome);
    return outcome.out;
}

std::optional<std::string> run_on_window(const std::string& command) {
    Outcome outcome = execute(command);
    if (outcome.status == 0) return outcome.out;
    // What xdotool, xprop and xwininfo say of a window id that no longer exists.
    if (outcome.status == 1 && (outcome.err.find("BadWindow") != std::string::npos ||
                                outcome.err.find("No such window") != std::string::npos))
        return std::nullopt;
    ADD_FAILURE() << describe(command, outcome);
    return std::nullopt;
}

std::vector<std::string> find_windows(const std::string& arguments) {
    // The arguments reach the shell as they stand, so callers quote their own patterns.
    const std::string command = "xdotool search " + arguments;
    Outcome outcome;
    for (int attempt = 0; attempt < 10; ++attempt) {
        outcome = execute(command);
        // Tested before the status and the ids, since a search cut short may have printed only
        // some of the windows.
        if (outcome.err.find("X Error") != std::string::npos) continue;
        std::vector<std::string> ids;
        std::istringstream lines(outcome.out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) ids.push_back(line);
        // A search that finds nothing exits with 1 and says nothing.
        if (outcome.status == 0 || (outcome.status == 1 && ids.empty() && outcome.out.empty() && outcome.err.empty()))
            return ids;
        // Any other failure is not retried. It is reported below, as is the last of ten X errors.
        break;
    }
    ADD_FAILURE() << describe(command, outcome);
    return {};
}

std::string find_window(const std::string& arguments) {
    auto ids = find_windows(arguments);
    return ids.empty() ? "" : ids.front();
}

std::string clipboard() {
    Outcome text = execute("timeout 5 xclip -o -selection clipboard");
    // execute() has cut trailing newlines, so copied text that ends in one compares without it.
    if (text.status == 0) return text.out;
    // xclip says so when nothing owns the clipboard; a slow owner is cut off by the timeout.
    if ((text.status == 1 && text.err.find("not available") != std::string::npos) || text.status == 124) return "";
    ADD_FAILURE() << describe("xclip -o", text);
    return "";
}

bool screen_shows(int x, int y, uint32_t rgb, int tolerance) {
    const char* display = std::getenv("DISPLAY");
    std::istringstream bytes(run("ffmpeg -nostdin -loglevel error -f x11grab -video_size 1x1 -i '" +
                                 std::string(display ? display : "") + "+" + std::to_string(x) + "," +
                                 std::to_string(y) + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 - | od -An -tx1"));
    int channel[3];
    // The pipeline's exit status is that of od, so a failed grab can get past run() and shows up
    // here as missing bytes.
    if (!(bytes >> std::hex >> channel[0] >> channel[1] >> channel[2])) {
        ADD_FAILURE() << "x11grab read no pixel at " << x << "," << y;
        return false;
    }
    // Red, green and blue come from shifts of 16, 8 and 0: 0x3366cc gives 0x33, 0x66 and 0xcc.
    for (int c = 0; c < 3; ++c)
        if (std::abs(channel[c] - static_cast<int>((rgb >> (16 - 8 * c)) & 0xff)) > tolerance) return false;
    return true;
}

// The condition is tested before the clock, so it runs at least once and once more after the last
// sleep. A slow condition can overrun the timeout, as it is not interrupted.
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
        auto title = run_on_window("xdotool getwindowname " + id);
        auto geometry = run_on_window("xwininfo -id " + id);
        if (!title || !geometry) continue;  // gone
        MappedWindow window{id, *title};
        std::istringstream info(*geometry);
        std::string line;
        while (std::getline(info, line)) {
            // Skips the 7 characters of "Width: ", so "  Width: 480" gives 480. The capital keeps
            // "Border width" from matching.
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
    // Titles must match exactly, so menus and the tray icon's window drop out.
    for (const MappedWindow& w : mapped_windows(class_name))
        if (titles.contains(w.title)) windows.push_back(w);
    return windows;
}

bool popup_menu_shown(const std::string& class_name) {
    // A window that goes before xprop asks counts as no menu.
    for (const std::string& id : find_windows("--onlyvisible --classname '" + class_name + "'"))
        if (run_on_window("xprop -id " + id + " _NET_WM_WINDOW_TYPE")
                .value_or("")
                .find("_NET_WM_WINDOW_TYPE_POPUP_MENU") != std::string::npos)
            return true;
    return false;
}

bool close_with_alt_f4(const std::string& window_id, const std::function<bool()>& closed) {
    // Each round presses the keys once and gives the window 3 seconds, within 60 seconds overall.
    // Asking closed() first avoids sending keys for a window that has already gone.
    return wait_until(
        [&] {
            if (closed()) return true;
            run_on_window("xdotool windowactivate --sync " + window_id + " key alt+F4");
            return wait_until(closed, std::chrono::seconds(3));
        },
        std::chrono::seconds(60));
}

std::string tray_icon_geometry(const std::string& title) {
    // The icon's window sits a few levels below trayer: its socket, its panel.
    for (const std::string& id : find_windows("--onlyvisible --name '^" + title + "$'")) {
        // Climbs up to four parents looking for the class trayer. Without it the command prints
        // nothing and succeeds, and the next id is tried. The xwininfo output is stored before awk
        // reads it, so that a vanished window still gives a failing status.
        std::string geometry = run_on_window(
            "p=" + id + "; in_tray=;"
            " for level in 1 2 3 4; do"
            "   p=$(xwininfo -tree -id $p 2>/dev/null | awk '/Parent window id:/ {print $4}');"
            "   [ -n \"$p\" ] && xprop -id $p WM_CLASS 2>/dev/null | grep -q trayer && in_tray=1;"
            " done;"
            " [ -z \"$in_tray\" ] || { info=$(xwininfo -id " + id + ") && printf '%s\\n' \"$info\" |"
            "   awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2}"
            "   END {print x, y, w, h}'; }")
                                       .value_or("");
        if (!geometry.empty()) return geometry;
    }
    return "";
}

pid_t notification_service() {
    const Outcome reply = execute(
        "dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus / "
        "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.Notifications");
    // "   uint32 1234"
    const auto type = reply.out.find("uint32 ");
    // Skips the 7 characters of "uint32 ", leaving "1234" for atoi().
    return reply.status != 0 || type == std::string::npos ? -1 : std::atoi(reply.out.c_str() + type + 7);
}

// kill() with 0 or -1 would signal a whole group or more, so only positive ids get through. A
// failed stop also leaves -1, and the destructor then does nothing.
Stopped::Stopped(pid_t pid) : pid_(pid > 0 && ::kill(pid, SIGSTOP) == 0 ? pid : -1) {}

Stopped::~Stopped() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

FlashesAndBeeps flashes_and_beeps(const std::filesystem::path& recording) {
    // Both filters report through FFmpeg's log on standard error, hence the info level and the
    // 2>&1.
    const std::string log =
        run("ffmpeg -nostdin -loglevel info -i '" + recording.string() +
            "' -filter_complex \"[0:v]signalstats,metadata=mode=print:key=lavfi.signalstats.YAVG[v];"
            "[0:a]silencedetect=n=-30dB:d=0.05[a]\" -map \"[v]\" -map \"[a]\" -f null - 2>&1");
    const std::regex frame(R"(pts_time:([-0-9.e]+))"), brightness(R"(lavfi\.signalstats\.YAVG=([0-9.]+))"),
        silence_start(R"(silence_start: ([-0-9.e]+))"), silence_end(R"(silence_end: ([-0-9.e]+))");
    FlashesAndBeeps found;
    double time = 0, previous = 0;
    bool previous_white = true;  // a recording that opens on a flash has not shown its start
    double sound = -1;           // where the latest silence ended, -1 while silent
    std::istringstream lines(log);
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, m, frame)) {
            // A frame's time is logged ahead of its brightness, so it is kept for the line that
            // follows.
            time = std::stod(m[1]);
        } else if (std::regex_search(line, m, brightness)) {
            found.frames.push_back({time, std::stod(m[1])});
            const bool white = found.frames.back().brightness > 128;
            // Only a change from dark to white counts: dark at 1.00 and white at 1.04 give {1.00,
            // 1.04}, and further white frames add nothing.
            if (white && !previous_white) found.flashes.push_back({previous, time});
            previous_white = white;
            previous = time;
        } else if (std::regex_search(line, m, silence_end)) {
            sound = std::stod(m[1]);
        } else if (std::regex_search(line, m, silence_start)) {
            // A beep is sound that falls silent again; the stream's end is not one.
            if (sound >= 0) found.beeps.push_back(sound);
            sound = -1;
        }
    }
    found.sound_ends = std::stod(run("ffprobe -v error -select_streams a -show_entries stream=duration -of csv=p=0 '" +
                                     recording.string() + "'"));
    return found;
}

double beep_offset(const Flash& flash, const std::vector<double>& beeps) {
    if (beeps.empty()) return std::numeric_limits<double>::quiet_NaN();
    double beep = beeps.front();
    // Distance is measured to the first white frame; on a tie the earlier entry stays.
    for (double b : beeps)
        if (std::abs(b - flash.by) < std::abs(beep - flash.by)) beep = b;
    // For a flash of {1.00, 1.04}, a beep at 0.98 gives about -0.02, one at 1.02 gives 0 and one
    // at 1.10 about 0.06.
    return beep < flash.after ? beep - flash.after : beep > flash.by ? beep - flash.by : 0;
}

// Sorts its own copy, so the caller's order stays: {4, 1, 3, 2} gives 2.5.
double middle_of(std::vector<double> values) {
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace vantrel::desktop
