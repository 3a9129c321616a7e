// The Uploads tab with lists of 10, 1000 and 10 000 uploads: the time from the tab's
// click until its first three rows show their previews, and the growth of the web
// process, the program's beside the reference that makes every row's preview at once.

#include <cstdio>
#include <string>
#include <thread>

#include "e2e_support.hpp"

using namespace vantrel::e2e;
using Clock = std::chrono::steady_clock;

namespace {

// The reference's memory can pass what the machine can spare: it is stopped there.
constexpr long kGiveUpKb = 3L * 1024 * 1024;
constexpr auto kSettle = 20s;

struct Opening {
    double first_rows_ms = -1;  // -1: not within the time allowed
    long before_kb = 0, after_kb = 0;  // the web process just before the click, and at most after it
};

// The main window's first three thumbnails, where the page's style puts them.
bool first_rows_shown(const Geometry& window) {
    const Image column = grab(window.x + 81, window.y + 252, 1, 2 * 84 + 1);
    const uint32_t colours[] = {LongList::shot, LongList::poster, LongList::video};
    for (int row = 0; row < 3; ++row)
        if (!near(column.at(0, row * 84), colours[row], 40)) return false;
    return true;
}

Opening open_uploads(const std::string& program_path, int entries, int runs) {
    Sandbox sandbox;
    FakeServer server(sandbox);
    const std::string api_key = server.add_account("bench@example.org", "secret-1");
    Opening opening;
    if (!add_long_list(sandbox, server, api_key, entries)) return opening;
    sandbox.write_settings({{"server_url", server.url()}, {"api_key", api_key}});
    Program program(sandbox, program_path);
    if (!program.wait_ready()) return opening;
    std::this_thread::sleep_for(5s);  // start-up work settles: pages, device listing
    const Geometry window = *visible_window("Vantrel");
    sh("xdotool mousemove --sync " + std::to_string(window.x + 240) + " " + std::to_string(window.y + 620));
    opening.before_kb = program.web_process_pss();

    // The first opening is timed and measured; the later ones, after a switch to the
    // settings, are timed only (the files are in the engine's cache by then).
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        if (run > 0) {
            click(window.x + 137, window.y + 107);  // "Settings"
            if (!wait_until([&] { return !first_rows_shown(window); }, 10s)) break;
        }
        const auto clicked = Clock::now();
        click(window.x + 343, window.y + 107);  // "Uploads"
        bool too_big = false;
        const bool shown = wait_until(
            [&] {
                too_big = program.web_process_pss() > kGiveUpKb;
                return too_big || first_rows_shown(window);
            },
            60s, 5ms);
        if (!shown || too_big) break;
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - clicked).count());
        if (run > 0) continue;
        const auto until = Clock::now() + kSettle;
        while (Clock::now() < until && opening.after_kb < kGiveUpKb) {
            opening.after_kb = std::max(opening.after_kb, program.web_process_pss());
            std::this_thread::sleep_for(250ms);
        }
        if (opening.after_kb >= kGiveUpKb) break;
    }
    std::ranges::sort(times);
    if (!times.empty()) opening.first_rows_ms = times[times.size() / 2];
    if (opening.after_kb == 0) opening.after_kb = program.web_process_pss();
    return opening;
}

std::string describe(const Opening& o) {
    char text[200];
    const std::string time = o.first_rows_ms < 0 ? std::string("not within 60 s")
                                                 : std::to_string(static_cast<long>(o.first_rows_ms)) + " ms";
    std::snprintf(text, sizeof text, "first rows %s; web process %.0f -> %s%.0f MB (+%.0f)", time.c_str(),
                  o.before_kb / 1024.0, o.after_kb >= kGiveUpKb ? "over " : "", o.after_kb / 1024.0,
                  (o.after_kb - o.before_kb) / 1024.0);
    return text;
}

}  // namespace

void bench_uploads_list(int runs) {
    for (int entries : {10, 1000, 10000}) {
        const Opening lazy = open_uploads(VANTREL_PROGRAM, entries, runs);
        const Opening eager = open_uploads(VANTREL_EAGER_PREVIEWS, entries, runs);
        std::printf("%-28s %s; every preview at once: %s\n", ("uploads list, " + std::to_string(entries)).c_str(),
                    describe(lazy).c_str(), describe(eager).c_str());
        std::fflush(stdout);
    }
}
