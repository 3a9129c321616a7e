#pragma once

#include <string>

namespace vantrel {

// A random (version 4) UUID in lower-case hyphenated form, from the OS random source.
std::string new_uuid_v4();

}  // namespace vantrel
