#include "shell/admission.hpp"

#include <algorithm>

namespace vantrel {

bool admitted(const GrantTable& grants, std::string_view name, std::string_view window, bool local_page) {
    // The program declares no permissions for its own commands, which lets them pass.
    if (!name.starts_with("plugin:") && local_page) return true;
    auto entry = grants.find(name);
    if (entry == grants.end() || !local_page) return false;
    return std::any_of(entry->second.begin(), entry->second.end(), [&](const Grant& grant) {
        return std::find(grant.windows.begin(), grant.windows.end(), window) != grant.windows.end();
    });
}

}  // namespace vantrel
