#pragma once

#include <string>

namespace vantrel {

// The system's description of an error number followed by " (os error N)",
// e.g. "Permission denied (os error 13)".
std::string os_error_text(int error_number);

}  // namespace vantrel
