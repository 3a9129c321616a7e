#pragma once
// The pieces an end-to-end test is made of: the real vantrel program and the
// standalone fake upload server as child processes, each in a sandbox of fresh
// folders, and the test desktop seen and driven from outside with the X tools
// (xdotool, xclip, xwininfo), ffmpeg's x11grab and dunst.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing {
class AssertionResult;
}

namespace vantrel::e2e {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs a shell command line; returns its standard output less the final newline,
// whatever its exit status (as when polling a command until it succeeds). The
// helpers below that drive the desktop fail the test when their X tool fails.
std::string sh(const std::string& command);

// Polls the condition (every 50 ms unless told) until it holds or the time is up.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s,
                std::chrono::milliseconds every = 50ms);

std::string read_file(const std::filesystem::path& path);

// A child process whose standard output and error go to files.
class Child {
public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& out, const std::filesystem::path& err);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }
    bool running();
    // Sends the signal and waits up to the time for the end; kills it after that.
    // Returns the exit status, or -1 when it died of a signal.
    int stop(int signal, std::chrono::milliseconds grace = 10s);

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

// Fresh folders for one program run: settings, XDG data and config, and the system
// temporary folder, so that the program's private capture folder is ours to inspect.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path settings_dir() const { return root_ / "settings"; }
    std::filesystem::path settings_file() const { return settings_dir() / "settings.json"; }
    std::filesystem::path temp_dir() const { return root_ / "tmp"; }
    // The program's private folder for capture files inside temp_dir().
    std::filesystem::path capture_dir() const;
    std::vector<std::filesystem::path> capture_files() const;
    std::map<std::string, std::string> environment() const;
    // Writes settings.json with the defaults and the given members on top; the key in clear.
    void write_settings(const json& members) const;

private:
    std::filesystem::path root_;
};

struct Response {
    long status = 0;
    std::string body;
};
Response http(const std::string& method, const std::string& url, const std::string& body = "",
              const std::vector<std::string>& headers = {});

// The standalone fake_server program.
class FakeServer {
public:
    explicit FakeServer(const Sandbox& sandbox, std::vector<std::string> flags = {});
    const std::string& url() const { return url_; }
    bool started() const { return !url_.empty(); }
    std::string add_account(const std::string& email, const std::string& password);
    json requests() const;  // the recorded requests, control requests left out
    json uploads(const std::string& api_key) const;
    // Posts one upload as the program does: the capture file ("mp4" or "gif" part; a
    // screenshot is a .png as "mp4") and, when given, its poster ("thumb"). The status.
    long upload(const std::string& api_key, const std::vector<std::pair<std::string, std::filesystem::path>>& parts);
    // `count` copies of the upload `id`, listed before it.
    bool copy_upload(const std::string& api_key, const std::string& id, std::size_t count);
    std::string file(const std::string& url) const;  // a stored file's bytes
    void stop();
    std::string log() const;

private:
    std::filesystem::path out_, err_;
    Child child_;
    std::string url_;
};

// Gives the server a new account and writes the sandbox's settings signed in to it
// with that account's key, the given members on top. Returns the key.
std::string sign_in(const Sandbox& sandbox, FakeServer& server, json members = json::object());

// Gives the account a list of `count` uploads (at least 6), a third each of three
// kinds: screenshots in `shot`, videos with a poster in `poster`, and videos without
// one that are `video` from their first frame. Newest first, the first three rows
// are one of each kind in that order, as are the last three.
struct LongList {
    static constexpr uint32_t shot = 0x20c040, poster = 0x2080e0, video = 0xff0000;
};
bool add_long_list(const Sandbox& sandbox, FakeServer& server, const std::string& api_key, int count);

// A PulseAudio server of its own with one null sink, whose monitor is a source;
// programs started after it find it through PULSE_SERVER.
class PulseServer {
public:
    explicit PulseServer(const Sandbox& sandbox);
    ~PulseServer();
    bool ready() const { return ready_; }
    pid_t pid() const { return child_.pid(); }
    std::string log() const;

private:
    std::filesystem::path dir_;
    Child child_;
    bool ready_ = false;
};

// An FFmpeg first on the PATH of programs started after it, whose listing of the
// sound server's devices waits until the test lets it go, as a listing does on a
// busy machine or with a slow sound server; everything else goes to the real FFmpeg
// at once. The program gives a listing up after 10 s.
class HeldListing {
public:
    explicit HeldListing(const Sandbox& sandbox);
    ~HeldListing();
    // A listing has been asked for and is being held.
    bool held() const;
    void release();

private:
    std::filesystem::path dir_;
    std::string path_;
};

// The vantrel program with the sandbox's environment, and the given variables on top.
class Program {
public:
    Program(const Sandbox& sandbox, const std::string& path = VANTREL_PROGRAM,
            const std::map<std::string, std::string>& env = {});
    ~Program();
    pid_t pid() const { return child_.pid(); }
    bool running() { return child_.running(); }
    std::string stderr_text() const;
    // Waits until the main window's page has run its start-up (the window is mapped
    // and drawn; for a sandbox signed in when the program started, the application
    // view is open) and, on a desktop with a tray, the tray icon sits in it.
    bool wait_ready(bool in_tray = true);
    // The FFmpeg processes that the program started and that still exist.
    std::vector<pid_t> ffmpeg_children() const;
    // PSS of the program's web process (its pages), in kB; 0 when it has none.
    long web_process_pss() const;
    int quit();

private:
    std::filesystem::path err_;
    bool signed_in_ = false;
    Child child_;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// A viewable window with exactly this title.
std::optional<Geometry> visible_window(const std::string& title);
// The main window is viewable and its page has drawn over the window's background.
bool main_window_drawn();
bool window_visible(const std::string& title);
// The id of a dialog that the program keeps above its window of this title: another
// viewable window with the same title, transient for it.
std::optional<std::string> dialog_over(const std::string& title);
// Presses the keys once the window has the keyboard focus, activating it until then.
bool key_in(const std::string& window_id, const std::string& keys);
// The overlay window is mapped and its page is drawn.
bool overlay_shown();
// The centre of the recording window's stop button, once its page draws it.
std::optional<std::pair<int, int>> stop_button();

// The Settings tab's audio list as its drop-down shows it, opened with a click and
// closed again with Escape: the height of its entries (about 25 pixels each) and the
// middle of the selected one in the selection colour (-1 for none), from the top of
// the first entry. Nothing when the drop-down did not open.
struct AudioList {
    int height = 0;
    int selected_at = -1;
};
std::optional<AudioList> read_audio_list(const Geometry& main);

// The screen's pixels: RGB, row by row.
struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};
Image grab(int x, int y, int width, int height);
// Decodes any picture or a video's first frame with ffmpeg.
Image decode(const std::filesystem::path& file);
bool near(const uint8_t* pixel, uint32_t rgb, int tolerance);

// Maps a window of the display managed, undecorated and of a fixed size, so that its
// client area sits exactly at (x, y) and the overlay comes up above it. Xlib's types
// stay out of this header: `display` is a Display*, `window` a Window.
void map_fixed_window(void* display, unsigned long window, int x, int y, int width, int height, const char* name);

// A managed, undecorated window of four coloured quadrants at a fixed place.
class PaintedWindow {
public:
    PaintedWindow(int x, int y, int width, int height, const uint32_t (&colours)[4]);
    ~PaintedWindow();
    // Until the screen shows the window's colours; a failure tells what it shows.
    ::testing::AssertionResult wait_drawn();
    bool wait_clicked();  // until a button press has reached the window

private:
    void* display_ = nullptr;
    unsigned long window_ = 0;
    int x_, y_, width_, height_;
    uint32_t colours_[4];
};

// Mouse and keys through xdotool.
void key(const std::string& keys);
void drag(int x0, int y0, int x1, int y1, int button = 1);
void click(int x, int y, int button = 1);

// The text on the X clipboard, "" when none.
std::string clipboard();
void clear_clipboard();

// The text of the line of a page at (x, y) on the screen: selected with a triple
// click and copied with Ctrl+C. Leaves the clipboard empty.
std::string text_at(int x, int y);

// Types text into whatever has the keyboard focus.
void type(const std::string& text);

// Clicks a text field of the main page and waits until it shows the focus (its border
// in the accent colour): the engine may hand on keys typed at once before the click,
// to the field that had the focus before.
void click_field(int x, int y);

struct Notification {
    std::string summary;
    std::string body;
};
// The notifications dunst has shown since the last forget_notifications(), oldest
// first. Starting a Program forgets those of earlier programs.
std::vector<Notification> notifications();
void forget_notifications();
std::optional<Notification> wait_for_notification(const std::string& summary, std::chrono::milliseconds timeout = 60s);

// The tray icon's place inside the tray, when it is there.
std::optional<Geometry> tray_icon();

// ffprobe's view of a media file: format, first stream's codec and size, duration.
struct Media {
    std::string format;
    std::string codec;
    int width = 0, height = 0;
    double duration = 0;
};
std::optional<Media> probe(const std::filesystem::path& file);

}  // namespace vantrel::e2e
