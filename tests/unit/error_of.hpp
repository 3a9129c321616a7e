#pragma once
// For checks of a result that should have failed.

#include <string>

#include "common/result.hpp"

namespace vantrel::testing {

// The result's error text, or a text that says it succeeded: a check of the error
// then fails that one case instead of reading an error that is not there, which
// would bring the whole test program down.
template <class T>
std::string error_of(const Result<T>& result) {
    return result ? std::string("(no error: it succeeded)") : result.error();
}

}  // namespace vantrel::testing
