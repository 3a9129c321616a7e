#pragma once
// Whether a shortcut text can serve as the recording or screenshot shortcut. Pure.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vantrel {

// The text's parts split at every "+" (empty pieces kept), each trimmed of Unicode
// white space, a piece equal to "meta" in any letter case replaced by "Super".
// The pieces view `text` (or a static "Super").
std::vector<std::string_view> normalize_shortcut_parts(std::string_view text);

// The normalised shortcut text, or the message for the user: "Shortcut is empty",
// the needs-a-modifier message for a lone key other than F1-F24, Pause, PrintScreen
// and the media keys, or the isn't-a-key-combination message.
Result<std::string> validate_hotkey(std::string_view text);

}  // namespace vantrel
