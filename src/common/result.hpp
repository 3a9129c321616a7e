#pragma once
// Fallible operations return the text that the user or the page will see.

#include <expected>
#include <string>

namespace vantrel {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace vantrel
