#pragma once
// What the updater's fuzz targets share: a failed property ends the run, and
// minisign's Base64.

#include <sodium.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace vantrel::fuzz {

inline void check(bool condition) {
    if (!condition) std::abort();
}

inline std::string base64(std::string_view bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();  // the terminating NUL
    return text;
}

template <typename Bytes>
std::string as_text(const Bytes& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace vantrel::fuzz
