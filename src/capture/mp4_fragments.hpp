#pragma once
// What a recording's fragmented MP4 holds that a player can play.

#include <filesystem>

namespace vantrel {

// True when the file holds at least one whole fragment: a "moof" box followed by a
// complete "mdat" box among its top-level boxes. A recording cut short before its
// first fragment has only its header ("ftyp", "moov"), or nothing, and plays nothing.
bool holds_a_fragment(const std::filesystem::path& mp4);

}  // namespace vantrel
