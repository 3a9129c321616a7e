#pragma once
// Stand-ins for two helpers that src/common/ is about to provide (OS error texts and
// UUID v4); this file goes once they are there.

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace vantrel {

// "Permission denied (os error 13)".
inline std::string os_error_text(int error) {
    char buffer[256];
    return std::string(strerror_r(error, buffer, sizeof buffer)) + " (os error " + std::to_string(error) + ")";
}

// A random version-4 UUID in its 36-character lower-case form.
inline std::string uuid_v4() {
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

}  // namespace vantrel
