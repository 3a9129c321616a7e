#pragma once
// The screenshot command: the selection on the overlay becomes a PNG, uploaded
// when a server and key are set, its link on the clipboard.

#include <optional>

#include "common/result.hpp"
#include "main/app.hpp"
#include "main/overlay.hpp"

namespace vantrel {

// The selection in the overlay page's pixels and the page's device pixel ratio.
// Fails only before anything is hidden ("Overlay window not found", "Selection too
// small"); every later outcome reaches the user as a notification.
Result<void> take_screenshot(App& app, double x, double y, double w, double h, std::optional<double> dpr,
                             const Pause& pause = sleep_pause);

}  // namespace vantrel
