/*
 * Runs FFmpeg to list audio devices and gathers the names from its output into one vector. The X11
 * profile needs a single PulseAudio listing, read from standard output; any other profile takes a
 * DirectShow listing and then a WASAPI one, both read from standard error. The parsers append to
 * the same vector, so the order of the calls decides the order of the result. An error from
 * finding or running FFmpeg is returned at once, and names gathered until then are dropped.
 */
#include "capture/audio_devices.hpp"

#include <algorithm>
#include <optional>

#include "capture/ffmpeg_locate.hpp"
#include "capture/ffmpeg_text.hpp"
#include "capture/process.hpp"

namespace vantrel {
namespace {

// A listing that hangs (FFmpeg waiting on a sound server that does not answer) is
// given up, so that the page asking for it gets its answer.
constexpr auto kListingTimeLimit = std::chrono::seconds(10);

// Compares whole entries, speaker prefix included, so an input and an output that share a name
// both stay.
void add_unique(std::vector<std::string>& devices, std::string entry) {
    if (std::find(devices.begin(), devices.end(), entry) == devices.end()) devices.push_back(std::move(entry));
}

// The text between the line's first and last double quote, when there are two.
std::optional<std::string_view> quoted_name(std::string_view line) {
    size_t first = line.find('"');
    size_t last = line.rfind('"');
    // A lone quote is found at the same position from both ends, so it counts as no name.
    if (first == std::string_view::npos || first == last) return std::nullopt;
    return line.substr(first + 1, last - first - 1);
}

// One line of "-sources": "* name [description] (types)", the star marking the
// default source, a blank in its place otherwise.
std::optional<std::string_view> pulse_source_name(std::string_view line) {
    if (line.size() < 3 || (line[0] != '*' && line[0] != ' ') || line[1] != ' ') return std::nullopt;
    std::string_view rest = line.substr(2);
    // The first " [" ends the name: "* mic0 [USB Mic] (x)" gives "mic0". Without one, end is npos
    // and substr keeps the whole rest.
    size_t end = rest.find(" [");
    std::string_view name = rest.substr(0, end);
    if (name.empty()) return std::nullopt;
    return name;
}

RunOptions listing_options(bool collect_stdout) {
    RunOptions options;
    options.collect_stdout = collect_stdout;
    options.time_limit = kListingTimeLimit;
    return options;
}

}  // namespace

void add_dshow_audio_devices(std::string_view listing, std::vector<std::string>& devices) {
    for (std::string_view line : split_lines(listing)) {
        if (line.find("(audio)") == std::string_view::npos) continue;
        if (auto name = quoted_name(line)) add_unique(devices, std::string(*name));
    }
}

void add_wasapi_output_devices(std::string_view listing, std::vector<std::string>& devices) {
    bool in_outputs = false;
    for (std::string_view line : split_lines(listing)) {
        // Tested before the section check, so the heading opens the section and is never itself
        // searched for a quoted name.
        if (line.find("Output") != std::string_view::npos && line.find("devices") != std::string_view::npos) {
            in_outputs = true;
            continue;
        }
        if (!in_outputs) continue;
        // A DirectShow line closes the section, which keeps quoted names after it from being
        // listed as speakers.
        if (line.find("DirectShow") != std::string_view::npos) {
            in_outputs = false;
            continue;
        }
        if (auto name = quoted_name(line)) add_unique(devices, std::string(kSpeakerPrefix) + std::string(*name));
    }
}

void add_pulse_sources(std::string_view listing, std::vector<std::string>& devices) {
    std::vector<std::string_view> monitors;
    for (std::string_view line : split_lines(listing)) {
        auto name = pulse_source_name(line);
        if (!name) continue;
        if (name->ends_with(".monitor")) {
            // Monitors are held back until the loop ends, because the listing may mix them with
            // inputs, which must come first.
            monitors.push_back(*name);
        } else {
            add_unique(devices, std::string(*name));
        }
    }
    for (std::string_view monitor : monitors) add_unique(devices, std::string(kSpeakerPrefix) + std::string(monitor));
}

Result<std::vector<std::string>> list_audio_devices(Shell& shell) { return list_audio_devices(shell, native_profile()); }

Result<std::vector<std::string>> list_audio_devices(Shell& shell, const CaptureProfile& profile) {
    auto ffmpeg = find_ffmpeg(shell);
    if (!ffmpeg) return std::unexpected(ffmpeg.error());
    std::vector<std::string> devices;
    if (profile.kind == CaptureProfile::Kind::X11) {
        auto run = run_to_end(*ffmpeg, {"-hide_banner", "-sources", "pulse"}, listing_options(true));
        if (!run) return std::unexpected(run.error());
        add_pulse_sources(run->stdout_text, devices);
        return devices;
    }
    // Both listings end with a failure status, so only what they print counts.
    auto dshow = run_to_end(*ffmpeg, {"-list_devices", "true", "-f", "dshow", "-i", "dummy"}, listing_options(false));
    if (!dshow) return std::unexpected(dshow.error());
    add_dshow_audio_devices(dshow->stderr_text, devices);
    // The time limit applies to each run, so two hanging listings can together take about 20
    // seconds.
    auto wasapi = run_to_end(*ffmpeg, {"-list_devices", "true", "-f", "wasapi", "-i", "dummy"}, listing_options(false));
    if (!wasapi) return std::unexpected(wasapi.error());
    add_wasapi_output_devices(wasapi->stderr_text, devices);
    return devices;
}

}  // namespace vantrel
