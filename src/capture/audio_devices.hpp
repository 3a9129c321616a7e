#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "capture/ffmpeg_args.hpp"
#include "common/result.hpp"
#include "shell/shell.hpp"

namespace vantrel {

// The audio devices a recording can use, as `audio_device` must name them: the
// inputs first, then the output devices with the speaker prefix, in FFmpeg's order
// and without repeats. Each FFmpeg listing run is given 10 seconds.
Result<std::vector<std::string>> list_audio_devices(Shell& shell);
Result<std::vector<std::string>> list_audio_devices(Shell& shell, const CaptureProfile& profile);

// The parsers of FFmpeg's listings; each appends the names it finds that the list
// does not hold yet.
// DirectShow (standard error of "-list_devices true -f dshow"): every line marked
// "(audio)", the text between its first and last double quote.
void add_dshow_audio_devices(std::string_view listing, std::vector<std::string>& devices);
// WASAPI (standard error of "-list_devices true -f wasapi"): the quoted names in
// the output-device section, each behind the speaker prefix.
void add_wasapi_output_devices(std::string_view listing, std::vector<std::string>& devices);
// PulseAudio (standard output of "-sources pulse"): the input sources plainly, then
// the sinks' monitor sources behind the speaker prefix.
void add_pulse_sources(std::string_view listing, std::vector<std::string>& devices);

}  // namespace vantrel
