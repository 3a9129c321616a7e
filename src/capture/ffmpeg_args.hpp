#pragma once
// FFmpeg command lines, built argument by argument for a capture profile.
//
// The Windows profile grabs with gdigrab and records audio from DirectShow inputs
// and WASAPI output devices; the X11 profile grabs with x11grab from an X display
// and records audio from PulseAudio sources, a sink's monitor standing for an
// output device. Apart from the input options both produce the same lines, but an
// X11 recording with sound opens the sound first and starts it with the picture.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

struct CaptureProfile {
    enum class Kind { Windows, X11 };
    Kind kind = Kind::X11;
    // The X display that x11grab reads, such as ":0".
    std::string display;

    static CaptureProfile windows() { return {Kind::Windows, {}}; }
    static CaptureProfile x11(std::string display) { return {Kind::X11, std::move(display)}; }
};

// The profile of the desktop this program runs on: X11, on the display named by DISPLAY.
CaptureProfile native_profile();

// The name of the executable looked for in the "binaries" folders.
std::string_view ffmpeg_file_name(const CaptureProfile& profile);

// U+1F50A and a blank: an audio device text that begins with it names an output
// device (a WASAPI output, or a PulseAudio sink's monitor source).
inline constexpr std::string_view kSpeakerPrefix = "\xF0\x9F\x94\x8A ";

// The H.264 CRF for a quality setting: 51 at 0, 0 at 100, negative above 100.
int32_t crf_for_quality(uint32_t quality);

std::vector<std::string> screenshot_args(const CaptureProfile& profile, int32_t x, int32_t y, int32_t width,
                                         int32_t height, const std::string& output);

struct RecordingOptions {
    uint32_t fps = 30;
    // Empty for no audio.
    std::string audio_device;
    uint32_t quality = 50;
    bool show_cursor = true;
};

std::vector<std::string> recording_args(const CaptureProfile& profile, int32_t x, int32_t y, int32_t width,
                                        int32_t height, const RecordingOptions& options, const std::string& output);

// The GIF is 960 pixels wide for the output format "gif" and 640 for any other.
std::string_view gif_width_for(std::string_view output_format);
std::vector<std::string> gif_args(const std::string& mp4, std::string_view width, const std::string& gif);

}  // namespace vantrel
