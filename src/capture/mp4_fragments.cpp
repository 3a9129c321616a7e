/*
 * Walks the top-level boxes of an MP4 by their size fields, reading headers only, until an "mdat"
 * directly after a "moof" shows that there is a fragment.
 */
#include "capture/mp4_fragments.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <string_view>

namespace vantrel {

bool holds_a_fragment(const std::filesystem::path& mp4) {
    std::ifstream file(mp4, std::ios::binary);
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(mp4, error);
    if (!file || error) return false;
    bool fragment_header = false;
    uintmax_t at = 0;
    // `at` never passes `size`, because each box is checked against the bytes left, so the
    // unsigned difference cannot wrap.
    while (size - at >= 8) {
        std::array<unsigned char, 16> head{};
        file.seekg(static_cast<std::streamoff>(at));
        if (!file.read(reinterpret_cast<char*>(head.data()), 8)) return false;
        uint64_t box_size = 0;
        // Sizes are big-endian: the bytes 0, 0, 1, 0 give 256.
        for (int i = 0; i < 4; ++i) box_size = box_size << 8 | head[i];
        const std::string_view type(reinterpret_cast<const char*>(head.data()) + 4, 4);
        if (box_size == 1) {  // the size follows as 64 bits
            if (size - at < 16 || !file.read(reinterpret_cast<char*>(head.data()) + 8, 8)) return false;
            box_size = 0;
            for (int i = 8; i < 16; ++i) box_size = box_size << 8 | head[i];
        } else if (box_size == 0) {  // up to the end of the file: a box still being written
            box_size = size - at;
        }
        // A box's size counts its own header, so less than 8 is invalid, and 0 would keep the loop
        // in place.
        if (box_size < 8 || box_size > size - at) return false;
        if (type == "mdat" && fragment_header) return true;
        // Another box between the two clears the flag again.
        fragment_header = type == "moof";
        at += box_size;
    }
    return false;
}

}  // namespace vantrel
