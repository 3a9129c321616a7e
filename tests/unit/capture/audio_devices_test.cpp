/*
 * Checks how FFmpeg's device listings become the names offered for recording. The listing tests
 * feed fixture text straight to the three parsers, which append to a list the caller owns, so what
 * is already in it decides what counts as a duplicate. The ListAudioDevices tests go through
 * list_audio_devices instead: the fake ffmpeg prints prepared text, and the test reads back the
 * result together with the arguments and environment the fake recorded. Outputs carry
 * kSpeakerPrefix to tell them from inputs of the same name.
 */
#include "capture/audio_devices.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_ffmpeg.hpp"
#include "shell/fake_shell.hpp"
#include "unit/error_of.hpp"

namespace vantrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::error_of;
using testing::fixture;
using testing::read_file;

const std::string kSpeaker(kSpeakerPrefix);

TEST(DshowListing, TakesTheQuotedNameOfEveryAudioLineOnce) {
    std::vector<std::string> devices;
    add_dshow_audio_devices(read_file(fixture("dshow-list.txt")), devices);
    // Video devices, alternative names and a line with a single quote give nothing.
    EXPECT_THAT(devices, ElementsAre("Microphone Array (Realtek(R) Audio)", "Headset Microphone (Jabra \"Evolve\" 65)"));
}

TEST(DshowListing, EdgeLines) {
    std::vector<std::string> devices;
    // The name runs from the first quote to the last one on the line, so the fourth line gives a"
    // "b and the first gives an empty name. The second line has one quote and the third has no
    // (audio) mark, so neither adds a device.
    add_dshow_audio_devices("\"\" (audio)\n(audio) \"x\nno marker \"y\"\n\"a\" \"b\" (audio)", devices);
    EXPECT_THAT(devices, ElementsAre("", "a\" \"b"));
}

TEST(WasapiListing, TakesOnlyTheOutputSectionsBehindTheSpeakerPrefix) {
    // Starts with an input already listed, so that the output of the same name can be seen to
    // survive the check for duplicates.
    std::vector<std::string> devices = {"Microphone Array (Realtek(R) Audio)"};
    add_wasapi_output_devices(read_file(fixture("wasapi-list.txt")), devices);
    // The input section and the DirectShow section are skipped, the section's own
    // line is no device, and a name equal to an input is listed again with the prefix.
    EXPECT_THAT(devices, ElementsAre("Microphone Array (Realtek(R) Audio)", kSpeaker + "Speakers (Realtek(R) Audio)",
                                     kSpeaker + "LG ULTRAGEAR (NVIDIA High Definition Audio)",
                                     kSpeaker + "Microphone Array (Realtek(R) Audio)"));
}

TEST(WasapiListing, AnFfmpegWithoutWasapiAddsNothing) {
    std::vector<std::string> devices;
    add_wasapi_output_devices("Unknown input format: 'wasapi'\n", devices);
    EXPECT_THAT(devices, IsEmpty());
}

TEST(PulseListing, InputsPlainlyThenMonitorsBehindTheSpeakerPrefix) {
    std::vector<std::string> devices;
    add_pulse_sources(read_file(fixture("pulse-sources.txt")), devices);
    EXPECT_THAT(devices, ElementsAre("usb_mic", kSpeaker + "vtest.monitor", kSpeaker + "speakers.monitor"));
    // A second listing into the same list adds nothing for usb_mic, because names already there
    // count as duplicates across calls too.
    add_pulse_sources("Auto-detected sources for pulse:\n  usb_mic [Again] (audio)\n", devices);
    EXPECT_EQ(devices.size(), 3u);
}

class ListAudioDevices : public ::testing::Test {
protected:
    testing::FakeFfmpeg ffmpeg;
    FakeShell shell;
};

TEST_F(ListAudioDevices, WindowsRunsBothListingsAndJoinsThemInOrder) {
    ffmpeg.set("dshow", "stderr", read_file(fixture("dshow-list.txt")));
    // FFmpeg ends with an error after listing, since the dummy input cannot be opened. The listing
    // has to count in spite of the exit code.
    ffmpeg.set("dshow", "exit", "1");
    ffmpeg.set("wasapi", "stderr", read_file(fixture("wasapi-list.txt")));
    ffmpeg.set("wasapi", "exit", "1");
    auto devices = list_audio_devices(shell, CaptureProfile::windows());
    ASSERT_TRUE(devices) << devices.error();
    EXPECT_THAT(*devices, ElementsAre("Microphone Array (Realtek(R) Audio)", "Headset Microphone (Jabra \"Evolve\" 65)",
                                      kSpeaker + "Speakers (Realtek(R) Audio)",
                                      kSpeaker + "LG ULTRAGEAR (NVIDIA High Definition Audio)",
                                      kSpeaker + "Microphone Array (Realtek(R) Audio)"));
    ASSERT_EQ(ffmpeg.calls(), 2);
    EXPECT_THAT(ffmpeg.args(0), ElementsAre("-list_devices", "true", "-f", "dshow", "-i", "dummy"));
    EXPECT_THAT(ffmpeg.args(1), ElementsAre("-list_devices", "true", "-f", "wasapi", "-i", "dummy"));
    EXPECT_EQ(ffmpeg.env(0).count("__COMPAT_LAYER"), 0u);
}

TEST_F(ListAudioDevices, X11ReadsThePulseSourcesFromStandardOutput) {
    ffmpeg.set("pulse", "stdout", read_file(fixture("pulse-sources.txt")));
    // The decoy has the shape of a source line, so it would turn up as a fourth device if standard
    // error were read as well.
    ffmpeg.set("pulse", "stderr", "  decoy [on stderr] (none)\n");
    auto devices = list_audio_devices(shell, CaptureProfile::x11(":0"));
    ASSERT_TRUE(devices) << devices.error();
    EXPECT_THAT(*devices, ElementsAre("usb_mic", kSpeaker + "vtest.monitor", kSpeaker + "speakers.monitor"));
    EXPECT_THAT(ffmpeg.args(0), ElementsAre("-hide_banner", "-sources", "pulse"));

    // No PulseAudio server: FFmpeg fails and lists nothing, which is an empty list.
    ffmpeg.set("pulse", "stdout", "");
    ffmpeg.set("pulse", "exit", "1");
    EXPECT_THAT(list_audio_devices(shell, CaptureProfile::x11(":0")), ::testing::Optional(IsEmpty()));
}

TEST_F(ListAudioDevices, AHungListingIsCutOffAfterTenSecondsAndWhatItPrintedCounts) {
    ffmpeg.set("pulse", "stdout", read_file(fixture("pulse-sources.txt")));
    // The fake prints its sources first and then hangs, so the three devices can come only from
    // output collected before the cut.
    ffmpeg.set("pulse", "wait", "hang");
    auto started = std::chrono::steady_clock::now();
    auto devices = list_audio_devices(shell, CaptureProfile::x11(":0"));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(devices) << devices.error();
    EXPECT_EQ(devices->size(), 3u);
    // The lower bound shows that the run was ended by its limit and not by itself; the upper one
    // leaves slack for a slow machine.
    EXPECT_GE(took, std::chrono::seconds(10));
    EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(ListAudioDevices, PassesOnTheErrorOfFindingFfmpeg) {
    // Without a PATH the search moves on to the resource folder, where the planted failure is
    // waiting.
    testing::ScopedEnv no_path("PATH", std::nullopt);
    shell.fail_on("resource_dir", "gone");
    EXPECT_EQ(error_of(list_audio_devices(shell)), "resource dir error: gone");
}

}  // namespace
}  // namespace vantrel
