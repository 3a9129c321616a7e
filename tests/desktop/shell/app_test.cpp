// The real backend in this process: start-up with the GTK shell, the five windows
// showing a test page that drives the page bridge, the tray in trayer, a global
// shortcut pressed with xdotool, the close rule, and Quit from the tray menu.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "capture/process.hpp"
#include "common/shortcut.hpp"
#include "context/app_context.hpp"
#include "desktop_tools.hpp"
#include "fake_server/fake_server.hpp"
#include "main/startup.hpp"
#include "shell/gtk/backend.hpp"
#include "shell/gtk/hotkeys.hpp"

namespace vantrel {

AssetTable bridge_pages();

namespace {

using namespace desktop;
using nlohmann::json;

const char* const kLabels[] = {"main", "overlay", "progress", "recording", "region-border"};

// What the handlers saw, from the main thread and the task pool.
struct Seen {
    std::mutex mutex;
    std::map<std::string, json> ready;   // window -> the page's report
    std::map<std::string, json> events;  // window -> the event the page received
    int presses = 0;
    int releases = 0;
    int marks = 0;  // presses of a second shortcut, pressed after one that must do nothing
    bool shortcut_off_main = false;
    std::vector<std::string> tray;  // icon clicks and menu items, in order
    std::atomic<bool> quit_requested = false;

    template <class F>
    auto with(F f) {
        std::lock_guard lock(mutex);
        return f(*this);
    }
};

std::vector<uint8_t> read_icon() {
    std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/icons/128x128.png", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "WxH" of the mapped window with this title.
std::string geometry_of(const std::string& title) {
    for (const MappedWindow& w : mapped_windows("desktop_shell_app"))
        if (w.title == title) return std::to_string(w.width) + "x" + std::to_string(w.height);
    return "not mapped";
}

void click_tray_icon(int button) {
    std::istringstream geometry(tray_icon_geometry("Vantrel test"));
    int x = 0, y = 0, w = 0, h = 0;
    geometry >> x >> y >> w >> h;
    run("xdotool mousemove " + std::to_string(x + w / 2) + " " + std::to_string(y + h / 2) + " click " +
        std::to_string(button));
}

size_t count(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// Whether dunst shows, or has shown, a notification with this summary.
bool notification_shown(const std::string& summary) {
    run("dunstctl close-all");  // its history holds the closed ones
    json history = json::parse(run("dunstctl history"), nullptr, false);
    if (!history.is_object() || !history.contains("data") || history["data"].empty()) return false;
    for (const json& entry : history["data"][0])
        if (entry.value("/summary/data"_json_pointer, std::string()) == summary) return true;
    return false;
}

// What this process writes to its standard error while it lives, read back as it
// comes; written to the real standard error at the end.
class StderrTap {
public:
    StderrTap() {
        char path[] = "/tmp/vantrel-stderr.XXXXXX";
        const int file = ::mkstemp(path);
        path_ = path;
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
    ~StderrTap() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fputs(text().c_str(), stderr);
        ::unlink(path_.c_str());
    }
    StderrTap(const StderrTap&) = delete;
    StderrTap& operator=(const StderrTap&) = delete;
    std::string text() const {
        std::ifstream in(path_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::string path_;
    int saved_ = -1;
};

void scenario(Shell& shell, Seen& seen, const fake_server::FakeServer& server) {
    // Every window's page loaded, called its commands and reported their answers.
    ASSERT_TRUE(wait_until([&] { return seen.with([](Seen& s) { return s.ready.size() == 5; }); },
                           std::chrono::seconds(90)))
        << "pages reported: " << seen.with([](Seen& s) { return s.ready.size(); });
    for (const char* label : kLabels) {
        SCOPED_TRACE(label);
        json report = seen.with([&](Seen& s) { return s.ready[label]; });
        EXPECT_EQ(report["label"], label);
        EXPECT_EQ(report["early"], json::parse("[1, 2]"));
        EXPECT_EQ(report["echo"], json::parse(R"([1,"two",{"three":3},null])"));
        EXPECT_EQ(report["close"], json({{"rejected", "Command plugin:window|close not allowed by ACL"}}));
        if (std::string(label) == "overlay") {
            EXPECT_EQ(report["hide"], json({{"resolved", nullptr}}));
        } else {
            EXPECT_EQ(report["hide"], json({{"rejected", "Command plugin:window|hide not allowed by ACL"}}));
        }
        EXPECT_EQ(report["unknown"], json({{"rejected", "Command no_such_command not found"}}));
        EXPECT_EQ(report["failing"], json({{"rejected", "it failed: on purpose"}}));
        EXPECT_EQ(report["opened"], nullptr);
        // The page's content security policy: no connection out, pictures from
        // http servers, no inline script.
        EXPECT_EQ(report["csp"], json({{"fetched", "refused: TypeError"},
                                       {"picture", "failed"},  // the fake server has no such picture
                                       {"inlineScriptRan", false}}));
    }
    std::set<std::string> expected;
    for (const char* label : kLabels) {
        expected.insert(std::string("/csp-image?from=") + label);
        expected.insert(std::string("/csp-video?from=") + label);
    }
    std::set<std::string> reached;
    EXPECT_TRUE(wait_until([&] {
        reached.clear();
        for (const auto& request : server.requests()) reached.insert(request.target);
        return reached.size() >= expected.size();
    }));
    EXPECT_EQ(reached, expected);  // and no fetch
    EXPECT_EQ(seen.with([](Seen& s) { return s.ready["progress"]["href"]; }), "vantrel://localhost/src/progress.html");

    // Exactly one window is shown: "main", at its defined size.
    for (const char* label : kLabels) EXPECT_EQ(shell.is_visible(label), Result<bool>(std::string(label) == "main"));
    std::vector<MappedWindow> mapped = mapped_program_windows("desktop_shell_app");
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_EQ(mapped[0].title, "Vantrel");
    EXPECT_EQ(mapped[0].width, 480);
    EXPECT_EQ(mapped[0].height, 680);

    // An event reaches every page, its payload as sent.
    ASSERT_TRUE(shell.emit("ping", R"({"n":7,"text":"a\"b<\/script>"})").has_value());
    EXPECT_FALSE(shell.emit("ping", "{not json").has_value());
    ASSERT_TRUE(wait_until([&] { return seen.with([](Seen& s) { return s.events.size() == 5; }); }));
    for (const char* label : kLabels)
        EXPECT_EQ(seen.with([&](Seen& s) { return s.events[label]; }),
                  json({{"event", "ping"}, {"payload", {{"n", 7}, {"text", "a\"b</script>"}}}}))
            << label;

    // A shortcut acts once per press, also when the key is held long enough to repeat.
    run("xdotool key ctrl+alt+k");
    EXPECT_TRUE(wait_until([&] { return seen.with([](Seen& s) { return s.releases == 1; }); }));
    run("xset r on");  // the test desktop repeats no keys otherwise
    run("xdotool keydown ctrl+alt+k && sleep 1.2 && xdotool keyup ctrl+alt+k");
    run("xset r off");
    // The release comes after every repeated press.
    EXPECT_TRUE(wait_until([&] { return seen.with([](Seen& s) { return s.releases == 2; }); }));
    seen.with([](Seen& s) {
        EXPECT_EQ(s.presses, 2);
        EXPECT_EQ(s.releases, 2);
        EXPECT_FALSE(s.shortcut_off_main);
        return 0;
    });
    EXPECT_EQ(shell.register_shortcut("control+alt+k", [](ShortcutState) {}),
              fail("the same key combination is already registered as \"Ctrl+Alt+K\""));
    auto held = shell.register_shortcut("Ctrl+Alt+ArrowLeft", [](ShortcutState) {});  // openbox holds it
    ASSERT_FALSE(held.has_value());
    EXPECT_NE(held.error().find("held by another program"), std::string::npos) << held.error();
    EXPECT_TRUE(shell.unregister_shortcut("Ctrl+Alt+K").has_value());
    // Key events are handled in order: once the next shortcut has acted, the first
    // would have acted too.
    run("xdotool key ctrl+alt+k key ctrl+alt+j");
    EXPECT_TRUE(wait_until([&] { return seen.with([](Seen& s) { return s.marks == 1; }); }));
    EXPECT_EQ(seen.with([](Seen& s) { return s.presses; }), 2);

    // A close request on "main" (Alt+F4 through the window manager) hides it.
    EXPECT_TRUE(close_with_alt_f4(mapped[0].id, [&] { return shell.is_visible("main") == Result<bool>(false); }));
    EXPECT_TRUE(shell.has_window("main"));
    ASSERT_TRUE(shell.show("main").has_value());
    EXPECT_TRUE(wait_until([&] { return shell.is_visible("main") == Result<bool>(true); }));

    // The overlay outlives Alt+F4 as well; the framed "progress" window closes for good.
    auto close_by_window_manager = [&](const std::string& label, const std::string& title,
                                       const std::function<bool()>& closed) {
        ASSERT_TRUE(shell.show(label).has_value());
        ASSERT_TRUE(wait_until([&] { return geometry_of(title) != "not mapped"; })) << title;
        std::string id = find_window("--onlyvisible --name '^" + title + "$'");
        ASSERT_FALSE(id.empty()) << title;
        EXPECT_TRUE(close_with_alt_f4(id, closed)) << title;
    };
    close_by_window_manager("overlay", "Capture Overlay",
                            [&] { return shell.is_visible("overlay") == Result<bool>(false); });
    EXPECT_TRUE(shell.has_window("overlay"));
    close_by_window_manager("progress", "Uploading...", [&] { return !shell.has_window("progress"); });
    EXPECT_FALSE(shell.show("progress").has_value());

    // Window placement in physical pixels, as the capture workflow uses it.
    auto monitors = shell.available_monitors("overlay");
    ASSERT_TRUE(monitors.has_value()) << monitors.error();
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_EQ((*monitors)[0].position, (PhysicalPosition{0, 0}));
    EXPECT_EQ((*monitors)[0].size, (PhysicalSize{1920, 1080}));
    EXPECT_EQ(shell.scale_factor("overlay"), Result<double>(1.0));
    ASSERT_TRUE(shell.set_position("overlay", {0, 0}).has_value());
    ASSERT_TRUE(shell.set_size("overlay", {1920, 1080}).has_value());
    ASSERT_TRUE(shell.show("overlay").has_value());
    ASSERT_TRUE(shell.set_focus("overlay").has_value());
    ASSERT_TRUE(shell.set_position("recording", {100, 200}).has_value());
    ASSERT_TRUE(shell.show("recording").has_value());
    EXPECT_TRUE(wait_until([&] { return geometry_of("Capture Overlay") == "1920x1080"; }))
        << geometry_of("Capture Overlay");
    EXPECT_TRUE(wait_until([&] { return geometry_of("Recording") == "200x52"; })) << geometry_of("Recording");
    EXPECT_TRUE(wait_until([&] { return shell.inner_position("recording") == Result<PhysicalPosition>(PhysicalPosition{100, 200}); }));
    EXPECT_EQ(shell.outer_position("recording"), shell.inner_position("recording"));  // no frame
    EXPECT_EQ(shell.inner_position("overlay"), Result<PhysicalPosition>(PhysicalPosition{0, 0}));
    ASSERT_TRUE(shell.hide("overlay").has_value());

    // A press on a drag region of the page moves its window with the pointer. The page
    // starts the move once it has handled the press, which on a busy machine may come
    // after the button is up, or in the middle of the drag: the window then stays, or
    // follows only part of the way, and the drag is made again from where it stands.
    PhysicalPosition from{};
    auto moved = [&] {
        auto at = shell.inner_position("recording");
        return at && at->x >= from.x + 150 && at->y >= from.y + 150;
    };
    EXPECT_TRUE(wait_until(
        [&] {
            from = *shell.inner_position("recording");
            auto at = [&](int dx, int dy) { return std::to_string(from.x + dx) + " " + std::to_string(from.y + dy); };
            run("xdotool mousemove " + at(50, 26) + " mousedown 1 sleep 0.3 mousemove " + at(150, 126) +
                " sleep 0.3 mousemove " + at(250, 226) + " sleep 0.3 mouseup 1");
            return wait_until(moved, std::chrono::seconds(5));
        },
        std::chrono::seconds(60)))
        << shell.inner_position("recording")->x << "," << shell.inner_position("recording")->y;
    ASSERT_TRUE(shell.hide("recording").has_value());
    // Changes issued from another thread happen in their order, and a query sees them all.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(shell.show("region-border").has_value());
        ASSERT_TRUE(shell.hide("region-border").has_value());
    }
    ASSERT_TRUE(shell.show("region-border").has_value());
    EXPECT_EQ(shell.is_visible("region-border"), Result<bool>(true));
    ASSERT_TRUE(shell.hide("region-border").has_value());
    EXPECT_EQ(shell.is_visible("region-border"), Result<bool>(false));
    EXPECT_FALSE(shell.show("no-such-window").has_value());
    EXPECT_FALSE(shell.is_visible("no-such-window").has_value());

    // A notification reaches the notification daemon; the clipboard holds the link.
    EXPECT_TRUE(shell.notify("Upload complete", "Link <b>copied</b> & ready").has_value());
    EXPECT_TRUE(wait_until([] { return run("dunstctl count displayed") == "1"; }));
    // While the service does not answer, each notification in line is given up in
    // turn, and the one after it goes out; once it answers, the next one is shown.
    {
        StderrTap tap;
        const pid_t service_pid = notification_service();
        {
            Stopped service(service_pid);
            ASSERT_TRUE(service.stopped()) << "the notification service could not be stopped";
            for (const char* title : {"Queued 1", "Queued 2", "Queued 3"})
                EXPECT_TRUE(shell.notify(title, "while the service is stopped").has_value());
            EXPECT_TRUE(wait_until([&] { return count(tap.text(), "[shell] notification not shown: ") == 3; },
                                   std::chrono::seconds(60)))
                << tap.text();
        }
        // On a busy machine the stopped service has now and then left the bus (seen
        // once in about 25 runs): no service is there to answer again then.
        if (notification_service() == service_pid) {
            EXPECT_TRUE(shell.notify("Shown again", "the service answers").has_value());
            EXPECT_TRUE(wait_until([] { return notification_shown("Shown again"); })) << "the queue stalled";
            EXPECT_EQ(count(tap.text(), "[shell] notification not shown: "), 3u) << tap.text();
            EXPECT_FALSE(notification_shown("Queued 1") || notification_shown("Queued 2") ||
                         notification_shown("Queued 3"));
        } else {
            std::fprintf(stderr, "the notification service left the bus while it was stopped\n");
        }
    }
    ASSERT_TRUE(shell.write_clipboard("https://example.com/v/1").has_value());
    EXPECT_TRUE(wait_until([] { return clipboard() == "https://example.com/v/1"; }));

    // The tray icon sits in trayer; a left click reaches the handler and opens the
    // menu, and "Quit" from the menu after a right click ends the program.
    ASSERT_TRUE(wait_until([] { return !tray_icon_geometry("Vantrel test").empty(); })) << "no icon in the tray";
    auto menu_shown = [] { return popup_menu_shown("."); };
    click_tray_icon(1);
    EXPECT_TRUE(wait_until(menu_shown)) << "a left click did not open the menu";
    run("xdotool key Escape");
    EXPECT_TRUE(wait_until([&] { return !menu_shown(); }));
    click_tray_icon(3);
    EXPECT_TRUE(wait_until(menu_shown)) << "a right click did not open the menu";
    run("xdotool key Up Return");
    EXPECT_TRUE(wait_until([&] { return seen.quit_requested.load(); }, std::chrono::seconds(5)));
}

// A key that reads as a shortcut but has no keysym could never be grabbed; two keys
// on one keysym would grab the same key for both.
TEST(ShellKeys, EveryKeyTheShortcutsReadHasAKeysymOfItsOwn) {
    std::map<KeySym, std::string> owners;
    for (const std::string& code : shortcut_key_codes()) {
        SCOPED_TRACE(code);
        ASSERT_TRUE(parse_shortcut("Ctrl+" + code).has_value());
        const KeySym keysym = keysym_of(code);
        EXPECT_NE(keysym, static_cast<KeySym>(NoSymbol));
        auto [owner, fresh] = owners.emplace(keysym, code);
        EXPECT_TRUE(fresh) << "shares its keysym with " << owner->second;
    }
}

TEST(ShellApp, PagesTrayShortcutsCloseAndQuit) {
    Seen seen;
    fake_server::FakeServer server;
    ASSERT_TRUE(server.start());
    const std::thread::id main_thread = std::this_thread::get_id();
    std::thread driver;

    SetupHandler setup = [&](Shell& shell) -> Result<void> {
        if (shell.decode_png({0x89, 'P', 'N', 'G', 1, 2, 3}).has_value()) return fail("a broken PNG decoded");
        auto icon = shell.decode_png(read_icon());
        if (!icon) return fail(icon.error());
        if (icon->width != 128 || icon->height != 128) return fail("the icon decoded to the wrong size");
        TrayIcon tray;
        tray.image = std::move(*icon);
        tray.tooltip = "Vantrel test";
        tray.menu = {TrayMenuItem{"show", "Show"}, TrayMenuSeparator{}, TrayMenuItem{"quit", "Quit"}};
        tray.on_menu_event = [&](const std::string& id) {
            seen.with([&](Seen& s) { s.tray.push_back("menu " + id); return 0; });
            if (id == "quit") {
                seen.quit_requested = true;
                shell.exit(0);
            }
        };
        tray.on_icon_event = [&](const TrayIconEvent& event) {
            seen.with([&](Seen& s) {
                s.tray.push_back(event.button == MouseButton::Left ? "click left" : "click right");
                return 0;
            });
        };
        if (auto set = shell.set_tray(std::move(tray)); !set) return set;
        auto registered = shell.register_shortcut("Ctrl+Alt+K", [&](ShortcutState state) {
            seen.with([&](Seen& s) {
                (state == ShortcutState::Pressed ? s.presses : s.releases)++;
                if (std::this_thread::get_id() != main_thread) s.shortcut_off_main = true;
                return 0;
            });
        });
        if (!registered) return registered;
        registered = shell.register_shortcut("Ctrl+Alt+J", [&](ShortcutState state) {
            if (state == ShortcutState::Pressed) seen.with([](Seen& s) { return ++s.marks; });
        });
        if (!registered) return registered;
        // Sent before the main loop runs, which serves the pages' files: every page is
        // still loading, and must take both once it is ready, in the order they came.
        if (auto sent = shell.emit("early", "1"); !sent) return sent;
        if (auto sent = shell.emit("early", "2"); !sent) return sent;
        driver = std::thread([&shell, &seen, &server] {
            scenario(shell, seen, server);
            // Nothing else asks for the exit, so the loop still runs when the menu did not.
            if (!seen.quit_requested) shell.exit(3);
        });
        return {};
    };

    CommandHandler dispatch = [&](CommandCall& call) {
        if (call.name == "hello") {
            call.reply(json({{"window", call.window}, {"server", server.base_url()}}).dump());
        } else if (call.name == "echo") {
            call.reply(call.args["value"].dump());
        } else if (call.name == "failing") {
            // Answered later, from another thread.
            std::thread([reply = call.reply] { reply(fail("it failed: on purpose")); }).detach();
        } else if (call.name == "report") {
            json report = call.args;
            seen.with([&](Seen& s) {
                if (report["what"] == "ready") s.ready[call.window] = report;
                if (report["what"] == "event") s.events[call.window] = {{"event", report["event"]}, {"payload", report["payload"]}};
                return 0;
            });
            call.reply("null");
        } else {
            return false;
        }
        return true;
    };

    // A child still running when the program ends goes with it. It would outlive the
    // test's time limit, so that a slow run on a busy machine never sees it end by itself.
    auto child = spawn_process("/bin/sleep", {"600"}, {});
    ASSERT_TRUE(child) << child.error();
    int status = start(AppBuilder(gtk_backend()), setup, dispatch, [] { return app_context(bridge_pages()); });
    if (driver.joinable()) driver.join();
    EXPECT_EQ(status, 0);
    // The kill is sent at the exit; the child's end follows a moment later.
    Result<std::optional<ExitStatus>> child_status;
    wait_until([&] { return (child_status = child->try_wait()) && child_status->has_value(); }, std::chrono::seconds(10));
    ASSERT_TRUE(child_status && child_status->has_value()) << "the child outlived the exit";
    EXPECT_EQ((*child_status)->signal, SIGKILL);
    seen.with([](Seen& s) {
        EXPECT_EQ(s.tray, (std::vector<std::string>{"click left", "click right", "menu quit"}));
        return 0;
    });
}

}  // namespace
}  // namespace vantrel
