#include "capture/ffmpeg_args.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace vantrel {
namespace {

std::string size_text(int32_t width, int32_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// The grab input: everything up to and including the input name.
void add_grab_input(std::vector<std::string>& args, const CaptureProfile& profile, int32_t x, int32_t y,
                    int32_t width, int32_t height, const std::string* framerate, const std::string* draw_mouse) {
    // A null framerate or draw_mouse leaves that option out, so FFmpeg's own default applies;
    // screenshots pass null for both.
    bool windows = profile.kind == CaptureProfile::Kind::Windows;
    args.insert(args.end(), {"-f", windows ? "gdigrab" : "x11grab"});
    if (framerate) args.insert(args.end(), {"-framerate", *framerate});
    args.insert(args.end(), {windows ? "-offset_x" : "-grab_x", std::to_string(x)});
    args.insert(args.end(), {windows ? "-offset_y" : "-grab_y", std::to_string(y)});
    args.insert(args.end(), {"-video_size", size_text(width, height)});
    if (draw_mouse) args.insert(args.end(), {"-draw_mouse", *draw_mouse});
    args.insert(args.end(), {"-i", windows ? std::string("desktop") : profile.display});
}

void add_audio_input(std::vector<std::string>& args, const CaptureProfile& profile, const std::string& device) {
    bool output_device = device.starts_with(kSpeakerPrefix);
    if (profile.kind == CaptureProfile::Kind::Windows) {
        if (output_device) {
            args.insert(args.end(), {"-f", "wasapi", "-i", device.substr(kSpeakerPrefix.size())});
        } else {
            args.insert(args.end(), {"-f", "dshow", "-i", "audio=" + device});
        }
    } else {
        // PulseAudio names inputs and monitor sources alike; the prefix only marks the kind.
        std::string source = output_device ? device.substr(kSpeakerPrefix.size()) : device;
        args.insert(args.end(), {"-f", "pulse", "-i", source});
    }
}

void add_audio_encoding(std::vector<std::string>& args) {
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", "-ac", "2"});
}

}  // namespace

CaptureProfile native_profile() {
    const char* display = std::getenv("DISPLAY");
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    return CaptureProfile::x11(display ? display : "");
}

std::string_view ffmpeg_file_name(const CaptureProfile& profile) {
    return profile.kind == CaptureProfile::Kind::Windows ? "ffmpeg.exe" : "ffmpeg";
}

int32_t crf_for_quality(uint32_t quality) {
    // Quality 50 gives 25.5, rounded to 26; 75 gives 12.75, rounded to 13. The largest uint32_t
    // gives about -2190433269, which int32_t cannot hold, so the value is clamped before the cast.
    double crf = std::round(static_cast<double>(quality) * 51.0 / -100.0 + 51.0);
    if (crf <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    if (crf >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(crf);
}

std::vector<std::string> screenshot_args(const CaptureProfile& profile, int32_t x, int32_t y, int32_t width,
                                         int32_t height, const std::string& output) {
    // Levels mark the error that explains a failure (a full disk, say) among the
    // lines FFmpeg writes after it.
    std::vector<std::string> args{"-loglevel", "level+info"};
    add_grab_input(args, profile, x, y, width, height, nullptr, nullptr);
    // "-update 1" writes one image under the name as it stands; without it a "%d" in
    // the temporary folder's path would be read as an image-sequence pattern.
    args.insert(args.end(), {"-frames:v", "1", "-update", "1", "-y", output});
    return args;
}

std::vector<std::string> recording_args(const CaptureProfile& profile, int32_t x, int32_t y, int32_t width,
                                        int32_t height, const RecordingOptions& options, const std::string& output) {
    // Each message headed by its level, so that the errors among them can be told apart.
    std::vector<std::string> args{"-loglevel", "level+info"};
    std::string framerate = std::to_string(options.fps);
    std::string draw_mouse = options.show_cursor ? "1" : "0";
    if (options.audio_device.empty()) {
        add_grab_input(args, profile, x, y, width, height, &framerate, &draw_mouse);
    } else if (profile.kind == CaptureProfile::Kind::Windows) {
        add_grab_input(args, profile, x, y, width, height, &framerate, &draw_mouse);
        add_audio_input(args, profile, options.audio_device);
        add_audio_encoding(args);
    } else {
        // x11grab and pulse both stamp what they capture with the wall clock, but FFmpeg
        // starts each input at zero on its own, so a sound that began later than the
        // picture would play ahead of it by the difference. The sound opens first
        // (PulseAudio keeps what it records until it is read), the screen last, and
        // -isync shifts the sound onto the screen's start; -ss 0 then drops the sound
        // from before the first frame, so that the file's first frame and first sample
        // are of the same moment.
        // -fps_mode vfr keeps each frame at the moment it was grabbed. At a constant
        // rate FFmpeg puts a frame in the next free slot even when it was grabbed up
        // to two frames earlier, so after the catch-up burst that follows any stall
        // of the grab (its start, a busy machine) the picture stays that far behind
        // the sound.
        args.insert(args.end(), {"-isync", "1"});
        add_audio_input(args, profile, options.audio_device);
        add_grab_input(args, profile, x, y, width, height, &framerate, &draw_mouse);
        add_audio_encoding(args);
        args.insert(args.end(), {"-ss", "0", "-fps_mode", "vfr"});
    }
    // The file is written as fragments, each starting at a keyframe, so that what FFmpeg
    // wrote before an abrupt end (killed, out of memory, the program gone) plays. A
    // keyframe every second of recorded time and each fragment written out at once
    // (FFmpeg would otherwise hold up to 32 KiB of it) leave at most the last second or
    // so unwritten; at x264's own interval of 250 frames the first fragment came after
    // 8 s at 30 fps.
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-crf",
                             std::to_string(crf_for_quality(options.quality)), "-pix_fmt", "yuv420p",
                             "-force_key_frames", "expr:gte(t,n_forced)", "-movflags", "frag_keyframe+empty_moov",
                             "-flush_packets", "1", "-y", output});
    return args;
}

std::string_view gif_width_for(std::string_view output_format) { return output_format == "gif" ? "960" : "640"; }

std::vector<std::string> gif_args(const std::string& mp4, std::string_view width, const std::string& gif) {
    std::string graph = "fps=10,scale=" + std::string(width) +
                        ":-1:flags=lanczos,split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse";
    // The levels tell why a conversion failed.
    return {"-loglevel", "level+info", "-i", mp4, "-vf", graph, "-loop", "0", "-y", gif};
}

}  // namespace vantrel
