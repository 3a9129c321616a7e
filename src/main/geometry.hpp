#pragma once
// Turning a selection on the overlay page (page pixels plus the page's device pixel
// ratio) into a rectangle of physical desktop pixels, and the bounding box of all
// monitors that the overlay and the region-border window are laid over.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "shell/shell.hpp"

namespace vantrel {

struct App;

// Physical desktop pixels. Width and height are 0 or more once clipped to the
// monitors; with no monitors known they may be negative.
struct ScreenRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const ScreenRect&) const = default;
};

// The bounding box of all monitors; gaps between monitors of different sizes lie inside it.
struct MonitorUnion {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const MonitorUnion&) const = default;
};

// None when the monitor query fails or finds no monitor.
std::optional<MonitorUnion> monitors_bounding_rect(Shell& shell, std::string_view window);

// Physical pixels per page pixel: the page's dpr when it is plausible, else the
// window's scale factor, else 1.
double selection_scale(Shell& shell, std::string_view window, std::optional<double> dpr);

// The selection at scale s, offset by the window's client-area origin, rounded and
// clipped to the monitor union. Never fails: failed queries fall back.
ScreenRect selection_to_physical_rect(Shell& shell, std::string_view window, double s, double x, double y, double w,
                                      double h);

struct OverlaySelection {
    ScreenRect rect;
    double scale = 1.0;
};

// The selection made on the window "overlay"; fails with "Overlay window not found".
Result<OverlaySelection> overlay_selection_rect(App& app, double x, double y, double w, double h,
                                                std::optional<double> dpr);

// Rounds half away from zero and converts to 32 bits, saturating; NaN gives 0.
int32_t round_to_i32(double value);

// Clamps a 64-bit value into the signed 32-bit range.
int32_t saturate_i32(int64_t value);

}  // namespace vantrel
