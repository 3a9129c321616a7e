#pragma once
// Admission of a page's call, before any handler runs.

#include <string_view>

#include "shell/context.hpp"

namespace vantrel {

// Whether the call `name` from the window `window` is let through. `local_page`
// says whether the calling page is one of the program's own (served from the
// embedded pages). Service commands ("plugin:<service>|<command>") need a grant
// for the window; the program's own commands pass from the program's own pages.
bool admitted(const GrantTable& grants, std::string_view name, std::string_view window, bool local_page);

}  // namespace vantrel
