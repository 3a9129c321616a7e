#pragma once
// Looking at the test desktop from outside, with the X command-line tools.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::desktop {

struct Outcome {
    int status = -1;  // the exit status; -1 when the command could not run or died of a signal
    std::string out;  // standard output, less the final newline
    std::string err;  // standard error
};
// Runs a shell command line and keeps its exit status and both outputs.
Outcome execute(const std::string& command);

// Runs a shell command line; returns its standard output without the final newline.
// A command that fails is a failure of the running test: a broken X tool must not
// read as "no window" or "nothing happened".
std::string run(const std::string& command);

// As run() for a command about one window (xdotool getwindowname, xwininfo -id,
// xprop -id), which may go away in the meantime: nullopt then.
std::optional<std::string> run_on_window(const std::string& command);

// The ids that `xdotool search <arguments>` finds. A window that goes while
// xdotool walks the tree ends it with an X error, which would read as "none":
// the search is then made again. A search that keeps failing fails the test.
std::vector<std::string> find_windows(const std::string& arguments);
// The first of them, or "" when there is none.
std::string find_window(const std::string& arguments);

// The text on the X clipboard, "" when there is none.
std::string clipboard();

// Whether the screen's colour at (x, y) is within the tolerance of 0xRRGGBB in
// each channel; read with ffmpeg's x11grab.
bool screen_shows(int x, int y, uint32_t rgb, int tolerance);

// Polls the condition every 50 ms until it holds or the time is up.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

struct MappedWindow {
    std::string id;
    std::string title;
    int width = 0;
    int height = 0;
};

// The viewable top-level windows of the given WM class name.
std::vector<MappedWindow> mapped_windows(const std::string& class_name);

// The mapped ones among the program's five windows, known by their titles (the
// tray icon has a window of its own).
std::vector<MappedWindow> mapped_program_windows(const std::string& class_name);

// Whether a pop-up menu of the given WM class name is mapped.
bool popup_menu_shown(const std::string& class_name);

// Activates the window and presses Alt+F4 in it, again while it does not close:
// under load a window may not take the focus at the first try. True once closed().
bool close_with_alt_f4(const std::string& window_id, const std::function<bool()>& closed);

// The tray icon with this title (its tooltip), as "x y w h", when it sits inside
// trayer; empty otherwise.
std::string tray_icon_geometry(const std::string& title);

// The process of this desktop's notification service, -1 when none is found.
pid_t notification_service();

// Stops a process (SIGSTOP) while it lives, and lets it go on (SIGCONT) after.
class Stopped {
public:
    explicit Stopped(pid_t pid);
    ~Stopped();
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    bool stopped() const { return pid_ > 0; }

private:
    pid_t pid_;
};

// Where a recording of a clip that flashes white with a beep shows a flash
// beginning: after the last dark frame and at the latest on the first white one.
struct Flash {
    double after = 0, by = 0;
};

struct Frame {
    double time = 0, brightness = 0;  // the mean luma, 0 to 255
};

struct FlashesAndBeeps {
    std::vector<Frame> frames;
    std::vector<Flash> flashes;
    std::vector<double> beeps;  // where each beep begins
    double sound_ends = 0;
};

// The recording's flashes and beeps on one time line, from one FFmpeg run over both
// streams.
FlashesAndBeeps flashes_and_beeps(const std::filesystem::path& recording);

// How far the beep nearest to the flash lies from where the flash began: 0 within
// the frame that shows it, negative when the picture is behind its sound.
double beep_offset(const Flash& flash, const std::vector<double>& beeps);

// The middle of the values (the mean of the middle two of an even count); NaN for none.
double middle_of(std::vector<double> values);

}  // namespace vantrel::desktop
