/*
 * Pins down the exact argument lists given to ffmpeg for screenshots, recordings and GIFs, and the
 * quoting that turns such a list into a Windows command line. The lists are compared whole and in
 * order, because ffmpeg applies an option to the input or output that follows it. Recording tests
 * join shared pieces, so each spells out only what its platform or device changes. The quoting is
 * tested by a round trip: a splitter written here after the C runtime's rules has to give back the
 * arguments that went in.
 */
#include "capture/ffmpeg_args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "capture/process.hpp"

namespace vantrel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::string kSpeaker(kSpeakerPrefix);

TEST(CrfForQuality, FollowsTheFormulaWithHalvesAwayFromZeroAndSaturation) {
    struct Case {
        uint32_t quality;
        int32_t crf;
    };
    for (Case c : {Case{0, 51}, {1, 50}, {50, 26}, {80, 10}, {99, 1}, {100, 0}, {101, -1}, {150, -26}, {200, -51},
                   {3, 49},  // 49.47
                   {std::numeric_limits<uint32_t>::max(), std::numeric_limits<int32_t>::min()}}) {
        EXPECT_EQ(crf_for_quality(c.quality), c.crf) << "quality " << c.quality;
    }
}

// A negative offset, as on a monitor left of the main one, and an odd size have to arrive
// unrounded.
TEST(ScreenshotArgs, WindowsProfileGivesTheGdigrabLineWithValuesUnchanged) {
    EXPECT_THAT(screenshot_args(CaptureProfile::windows(), -1920, -8, 301, 157, "C:\\Temp\\vantrel-shot-x.png"),
                ElementsAre("-loglevel", "level+info", "-f", "gdigrab", "-offset_x", "-1920", "-offset_y", "-8", "-video_size", "301x157", "-i",
                            "desktop", "-frames:v", "1", "-update", "1", "-y", "C:\\Temp\\vantrel-shot-x.png"));
}

TEST(ScreenshotArgs, X11ProfileGrabsTheDisplayWithTheSameShape) {
    EXPECT_THAT(screenshot_args(CaptureProfile::x11(":99"), 10, 20, 301, 157, "/tmp/a b.png"),
                ElementsAre("-loglevel", "level+info", "-f", "x11grab", "-grab_x", "10", "-grab_y", "20", "-video_size", "301x157",
                            "-i", ":99",
                            "-frames:v", "1", "-update", "1", "-y", "/tmp/a b.png"));
}

// The shared end of each recording line. The key frame expression forces one about every second,
// since n_forced counts those forced so far. Each starts a new fragment, so a file cut short can
// still be played up to its last complete fragment.
std::vector<std::string> video_tail(const std::string& crf, const std::string& output) {
    return {"-c:v", "libx264", "-preset", "ultrafast", "-crf", crf, "-pix_fmt", "yuv420p", "-force_key_frames",
            "expr:gte(t,n_forced)", "-movflags", "frag_keyframe+empty_moov", "-flush_packets", "1", "-y", output};
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Every message is headed by its level, which tells the errors apart.
const std::vector<std::string> kLogLevel = {"-loglevel", "level+info"};

TEST(RecordingArgs, WindowsWithoutAudioIsTheGdigrabLineAfterTheLogLevel) {
    // The empty device name means no sound: neither an audio input nor an audio codec may appear.
    // Quality 50 shows up as CRF 26.
    auto args = recording_args(CaptureProfile::windows(), 100, 50, 1280, 720, {30, "", 50, true}, "out.mp4");
    EXPECT_THAT(args, ElementsAreArray(concat({kLogLevel, {"-f", "gdigrab", "-framerate", "30", "-offset_x", "100", "-offset_y",
                                                "50", "-video_size", "1280x720", "-draw_mouse", "1", "-i", "desktop"},
                                               video_tail("26", "out.mp4")})));
}

TEST(RecordingArgs, WindowsAudioInputsByDeviceKind) {
    std::vector<std::string> grab = {"-f", "gdigrab", "-framerate", "60", "-offset_x", "-1920", "-offset_y", "0",
                                     "-video_size", "640x480", "-draw_mouse", "0", "-i", "desktop"};
    // These are output options, so they stand after both inputs.
    std::vector<std::string> aac = {"-c:a", "aac", "-b:a", "128k", "-ac", "2"};
    struct Case {
        std::string device;
        std::vector<std::string> input;
    };
    // The speaker prefix alone decides between wasapi and dshow, and it is removed from the name.
    // Quotes and brackets in a name stay as they are, since quoting comes later. The bare prefix
    // leaves an empty wasapi name.
    for (const Case& c : {
             Case{"Microphone (Realtek(R) Audio)", {"-f", "dshow", "-i", "audio=Microphone (Realtek(R) Audio)"}},
             Case{kSpeaker + "Speakers \"Front\"", {"-f", "wasapi", "-i", "Speakers \"Front\""}},
             Case{kSpeaker, {"-f", "wasapi", "-i", ""}},
             // The speaker sign without its blank is just part of a DirectShow name.
             Case{"\xF0\x9F\x94\x8A" "Mic", {"-f", "dshow", "-i", "audio=\xF0\x9F\x94\x8A" "Mic"}},
         }) {
        // Quality 150 has to reach the line as CRF -26, not clamped to zero.
        auto args = recording_args(CaptureProfile::windows(), -1920, 0, 640, 480, {60, c.device, 150, false}, "o.mp4");
        EXPECT_THAT(args, ElementsAreArray(concat({kLogLevel, grab, c.input, aac, video_tail("-26", "o.mp4")}))) << c.device;
    }
}

TEST(RecordingArgs, X11ProfileUsesX11grabAndPulseSources) {
    std::vector<std::string> grab = {"-f", "x11grab", "-framerate", "24", "-grab_x", "8", "-grab_y", "6",
                                     "-video_size", "320x240", "-draw_mouse", "1", "-i", ":5.0"};
    auto profile = CaptureProfile::x11(":5.0");
    EXPECT_THAT(recording_args(profile, 8, 6, 320, 240, {24, "", 100, true}, "/t/o.mp4"),
                ElementsAreArray(concat({kLogLevel, grab, video_tail("0", "/t/o.mp4")})));
    // With sound, the source opens first and is shifted onto the screen's start
    // (input 1); the sound from before the first frame is cut, and each frame keeps
    // the moment it was grabbed.
    std::vector<std::string> sync_tail = {"-c:a", "aac", "-b:a", "128k", "-ac", "2", "-ss", "0", "-fps_mode", "vfr"};
    // The sound options come before the pulse input because they apply to the next "-i"; that
    // makes the sound input 0 and the screen input 1.
    EXPECT_THAT(recording_args(profile, 8, 6, 320, 240, {24, "usb_mic", 100, true}, "/t/o.mp4"),
                ElementsAreArray(concat({kLogLevel, {"-isync", "1", "-f", "pulse", "-i", "usb_mic"}, grab, sync_tail,
                                         video_tail("0", "/t/o.mp4")})));
    // Unlike on Windows, a speaker uses the same input format as a microphone; the prefix is only
    // removed.
    EXPECT_THAT(recording_args(profile, 8, 6, 320, 240, {24, kSpeaker + "speakers.monitor", 100, true}, "/t/o.mp4"),
                ElementsAreArray(concat({kLogLevel, {"-isync", "1", "-f", "pulse", "-i", "speakers.monitor"}, grab,
                                         sync_tail, video_tail("0", "/t/o.mp4")})));
}

TEST(GifArgs, PaletteGraphAtTheFormatsWidthAndEndlessLoop) {
    EXPECT_EQ(gif_width_for("gif"), "960");
    // Only the exact lower-case "gif" gets the wide picture; "GIF" and an empty format fall back
    // to 640.
    for (std::string_view other : {"both", "mp4", "MP4", "GIF", "webm", ""}) EXPECT_EQ(gif_width_for(other), "640");
    // A height of -1 keeps the aspect ratio. The stream is split because one copy goes into
    // building the palette and the other is drawn with it. Loop 0 repeats without end.
    EXPECT_THAT(gif_args("/t/a.mp4", "960", "/t/a.gif"),
                ElementsAre("-loglevel", "level+info", "-i", "/t/a.mp4", "-vf",
                            "fps=10,scale=960:-1:flags=lanczos,split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse",
                            "-loop", "0", "-y", "/t/a.gif"));
}

// The C runtime's splitting of a command line (the rules after the program name).
std::vector<std::string> crt_split(std::string_view line) {
    // The program name: up to the closing quote, no escapes.
    size_t i = 0;
    if (line[0] == '"') {
        // The line must not be empty, and an opening quote needs its closing one.
        i = line.find('"', 1) + 1;
    } else {
        i = line.find_first_of(" \t");
    }
    std::vector<std::string> args;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) return args;
        std::string arg;
        // Quotes can open and close within one argument; a blank ends it only outside them.
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
            if (i < line.size() && line[i] == '"') {
                // Before a quote, each pair of backslashes stands for one. An odd one left over
                // makes the quote literal: three backslashes and a quote give one backslash and a
                // quote.
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg.push_back('"');
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    // Two quotes in a row inside a quoted part stand for one literal quote. The
                    // step here and the one below pass over both.
                    arg.push_back('"');
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                // Backslashes not followed by a quote are literal, which keeps Windows paths
                // whole.
                arg.append(backslashes, '\\');
                // The check is repeated because the backslashes may have led up to a blank that
                // ends the argument.
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg.push_back(line[i++]);
            }
        }
        // Added even when empty, so a bare pair of quotes counts as an argument.
        args.push_back(arg);
    }
}

TEST(WindowsCommandLine, EveryArgumentComesBackWholeThroughTheCrtSplitter) {
    // Chosen for what quoting tends to break: an empty argument, a blank together with a final
    // backslash, backslashes before a quote, a tab, and a quote or backslash alone.
    std::vector<std::string> args = {"-i",
                                     "audio=Headset Microphone (Jabra \"Evolve\" 65)",
                                     "",
                                     "C:\\Users\\A B\\AppData\\Local\\Temp\\",
                                     "C:\\plain\\path",
                                     "a\\\\\"b",
                                     "tab\there",
                                     "\"",
                                     "\\",
                                     "fps=10,scale=640:-1:flags=lanczos,split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse"};
    std::string line = windows_command_line("C:\\Program Files\\Vantrel\\binaries\\ffmpeg.exe", args);
    EXPECT_TRUE(line.starts_with("\"C:\\Program Files\\Vantrel\\binaries\\ffmpeg.exe\" -i \"audio=Headset"));
    EXPECT_THAT(crt_split(line), ElementsAreArray(args));
}

TEST(WindowsCommandLine, QuotesOnlyWhereNeeded) {
    // The final backslash is doubled because the closing quote follows it; the inner one stays
    // single. The program name is quoted even without a blank.
    EXPECT_EQ(windows_command_line("ffmpeg.exe", {"-y", "C:\\a\\b.mp4", "a b", "", "x\"y", "end\\ z\\"}),
              "\"ffmpeg.exe\" -y C:\\a\\b.mp4 \"a b\" \"\" \"x\\\"y\" \"end\\ z\\\\\"");
}

}  // namespace
}  // namespace vantrel
