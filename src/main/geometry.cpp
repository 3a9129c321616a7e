/*
 * Converts a selection in page pixels to a physical rectangle in steps: overlay_selection_rect
 * picks a scale, and selection_to_physical_rect scales the edges, adds the window's origin, rounds
 * them and clips them to the box from monitors_bounding_rect. Edges are combined in 64 bits and
 * narrowed at the end, so extreme values do not overflow on the way. Nothing is cached here; each
 * conversion asks the shell again for position and monitors.
 */
#include "main/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "main/app.hpp"

namespace vantrel {
namespace {

constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min();
constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();

// A difference of two 32-bit edges, wrapped to 32 bits as the unclipped result asks.
int32_t wrapping_difference(int32_t high, int32_t low) {
    // Subtracting in 64 bits avoids signed overflow, and the unsigned cast keeps the low 32 bits:
    // 2147483647 minus -1 comes out as -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(high) - low));
}

// Prefers the client area's position; the outer position stands in when that query fails, and a
// default position when both do.
PhysicalPosition client_origin(Shell& shell, std::string_view window) {
    if (auto inner = shell.inner_position(window)) return *inner;
    if (auto outer = shell.outer_position(window)) return *outer;
    return {};
}

}  // namespace

int32_t saturate_i32(int64_t value) { return static_cast<int32_t>(std::clamp(value, kMin32, kMax32)); }

int32_t round_to_i32(double value) {
    // NaN fails both range comparisons below, so it has to be caught before the cast.
    if (std::isnan(value)) return 0;
    double rounded = std::round(value);
    // Both limits are tested before casting, because converting an out-of-range double to int32_t
    // is undefined behaviour. Infinities end at the limits too.
    if (rounded <= static_cast<double>(kMin32)) return static_cast<int32_t>(kMin32);
    if (rounded >= static_cast<double>(kMax32)) return static_cast<int32_t>(kMax32);
    return static_cast<int32_t>(rounded);
}

std::optional<MonitorUnion> monitors_bounding_rect(Shell& shell, std::string_view window) {
    auto monitors = shell.available_monitors(window);
    if (!monitors) return std::nullopt;
    // The box starts inside out so that the first monitor replaces the edges; an empty list leaves
    // left above right and is rejected after the loop. Monitors 1920 wide at x 0 and 1280 wide at
    // x -1280 give x -1280 and width 3200.
    int64_t left = kMax32, top = kMax32, right = kMin32, bottom = kMin32;
    for (const Monitor& monitor : *monitors) {
        // The size counts as a signed 32-bit value, as the window system hands it over.
        int32_t width = static_cast<int32_t>(monitor.size.width);
        int32_t height = static_cast<int32_t>(monitor.size.height);
        left = std::min<int64_t>(left, monitor.position.x);
        top = std::min<int64_t>(top, monitor.position.y);
        right = std::max<int64_t>(right, saturate_i32(int64_t{monitor.position.x} + width));
        bottom = std::max<int64_t>(bottom, saturate_i32(int64_t{monitor.position.y} + height));
    }
    if (left >= right || top >= bottom) return std::nullopt;
    return MonitorUnion{static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<uint32_t>(right - left),
                        static_cast<uint32_t>(bottom - top)};
}

double selection_scale(Shell& shell, std::string_view window, std::optional<double> dpr) {
    // Both bounds are exclusive: a ratio of exactly 0.05 or 20 falls through to the window's
    // factor.
    if (dpr && std::isfinite(*dpr) && *dpr > 0.05 && *dpr < 20.0) return *dpr;
    auto factor = shell.scale_factor(window);
    if (!factor || !std::isfinite(*factor) || *factor <= 0.0) return 1.0;
    return *factor;
}

ScreenRect selection_to_physical_rect(Shell& shell, std::string_view window, double s, double x, double y, double w,
                                      double h) {
    PhysicalPosition origin = client_origin(shell, window);
    // Right and bottom come from the unrounded left and top, so a width that rounds
    // differently from its edges follows the edges.
    double unrounded_left = x * s + origin.x;
    double unrounded_top = y * s + origin.y;
    int32_t left = round_to_i32(unrounded_left);
    int32_t top = round_to_i32(unrounded_top);
    // With s 1.5, origin 0, x 1 and w 1, left is 1.5, rounded to 2, and right is 3, so the width
    // is 1 although w * s alone would round to 2.
    int32_t right = round_to_i32(unrounded_left + w * s);
    int32_t bottom = round_to_i32(unrounded_top + h * s);

    auto bounds = monitors_bounding_rect(shell, window);
    if (!bounds) return {left, top, wrapping_difference(right, left), wrapping_difference(bottom, top)};

    int64_t clipped_left = std::max<int64_t>(left, bounds->x);
    int64_t clipped_top = std::max<int64_t>(top, bounds->y);
    // Widening x first keeps a negative x from being converted to unsigned when the width is
    // added.
    int64_t clipped_right = std::min<int64_t>(right, int64_t{bounds->x} + bounds->width);
    int64_t clipped_bottom = std::min<int64_t>(bottom, int64_t{bounds->y} + bounds->height);
    // A selection wholly outside the box gets a negative difference, raised to 0: edges 100 to 300
    // against a box starting at 1920 give left 1920 and width 0.
    return {static_cast<int32_t>(clipped_left), static_cast<int32_t>(clipped_top),
            saturate_i32(std::max<int64_t>(clipped_right - clipped_left, 0)),
            saturate_i32(std::max<int64_t>(clipped_bottom - clipped_top, 0))};
}

Result<OverlaySelection> overlay_selection_rect(App& app, double x, double y, double w, double h,
                                                std::optional<double> dpr) {
    // Checked first because the later position, scale and monitor queries fall back silently
    // instead of reporting a failure.
    if (!app.shell.has_window("overlay")) return fail("Overlay window not found");
    double s = selection_scale(app.shell, "overlay", dpr);
    return OverlaySelection{selection_to_physical_rect(app.shell, "overlay", s, x, y, w, h), s};
}

}  // namespace vantrel
