/*
 * Writes hand-made MP4 bytes to a temporary file, one case after another, and checks whether
 * holds_a_fragment finds a playable fragment there. The box helpers take the size field apart from
 * the body, so a case can claim a size that its bytes don't match. A case counts as playable once
 * a moof is followed by a complete mdat, whatever comes after the pair.
 */
#include "capture/mp4_fragments.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "fake_ffmpeg.hpp"

namespace vantrel {
namespace {

// A box of `type` whose size field says `size` bytes, with `body` after its header.
std::string box(const std::string& type, uint32_t size, const std::string& body) {
    std::string out;
    // Most significant byte first, as MP4 stores numbers: 20 becomes 00 00 00 14.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(size >> shift & 0xff);
    return out + type + body;
}

std::string box(const std::string& type, size_t body_size = 8) {
    // The size counts the 8 header bytes too, so a body of 8 says 16.
    return box(type, static_cast<uint32_t>(body_size + 8), std::string(body_size, '\x01'));
}

// The same box with its size given as 64 bits.
std::string large_box(const std::string& type, size_t body_size) {
    std::string size;
    for (int shift = 56; shift >= 0; shift -= 8) size += static_cast<char>((body_size + 16) >> shift & 0xff);
    // A 32-bit size of 1 means that the real size follows the type as 64 bits. The header then
    // takes 16 bytes: a body of 40 says 56.
    return box(type, 1, size + std::string(body_size, '\x02'));
}

TEST(HoldsAFragment, OnlyAWholeMoofAndMdatPairCounts) {
    const std::string header = box("ftyp", 20) + box("moov", 700);
    struct Case {
        const char* name;
        std::string bytes;
        bool plays;
    };
    const Case cases[] = {
        {"empty", "", false},
        {"the header alone, as FFmpeg begins a recording", header, false},
        {"a fragment", header + box("moof", 100) + box("mdat", 5000), true},
        {"a fragment and a cut one", header + box("moof") + box("mdat") + box("moof") + box("mdat", 900).substr(0, 20), true},
        {"the fragment's data cut short", header + box("moof", 100) + box("mdat", 5000).substr(0, 3000), false},
        {"its header without data", header + box("moof", 100), false},
        {"data that no fragment header announces", header + box("mdat", 5000), false},
        {"the data's size as 64 bits", header + box("moof") + large_box("mdat", 40), true},
        {"the data up to the end of the file", header + box("moof") + box("mdat", 0, std::string(40, 'x')), true},
        {"a size field under a box header", header + box("moof") + box("mdat", 4, "") + box("mdat"), false},
        {"a file of zeros", std::string(4096, '\0'), false},
    };
    testing::TempDir dir;
    for (const Case& c : cases) {
        const auto file = dir.path() / "capture.mp4";
        // The unnamed stream closes at the end of this statement, so the bytes are in the file
        // before it is read.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_EQ(holds_a_fragment(file), c.plays) << c.name;
    }
    EXPECT_FALSE(holds_a_fragment(dir.path() / "missing.mp4"));
}

}  // namespace
}  // namespace vantrel
