#pragma once
// Keeps the API key out of the settings file in clear. The key is sealed with
// libsodium's secret box under a random key of the current user, kept in the file
// "settings-key" (0600) of the folder "vantrel" (0700) in the user's data folder, and
// stored as standard Base64 with padding. The sealed bytes begin with a version
// marker, so that a value that is sealed but cannot be opened is told apart from a
// plain key written into the file by hand.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vantrel {

// The stored form of the key: "" for "", otherwise Base64 of marker, nonce and box.
// Creates the user's key file when there is none. Fails with the system's error text.
Result<std::string> protect_api_key(std::string_view api_key);

// The key for a stored value: a sealed value opened, "" for a sealed value that cannot
// be opened (missing or other key file, damaged, not UTF-8), any other value unchanged.
std::string unprotect_api_key(std::string_view stored);

}  // namespace vantrel
