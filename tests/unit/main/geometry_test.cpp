/*
 * Follows a selection from overlay coordinates to a rectangle in physical screen pixels. The scale
 * is chosen first, from the given dpr or the window's factor. The edges are then scaled, shifted
 * by the window's position, rounded to 32 bits and clipped to the rectangle around the monitors.
 * overlay_selection_rect joins these steps and also returns the scale it used. FakeShell supplies
 * the monitors, positions and factors, and can make each query fail so that the fallbacks are
 * reached.
 */
#include "main/geometry.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "main/app.hpp"
#include "shell/fake_shell.hpp"

namespace vantrel {
namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Monitor monitor(int32_t x, int32_t y, uint32_t width, uint32_t height) {
    return Monitor{"m", {x, y}, {width, height}, 1.0};
}

TEST(MonitorsBoundingRect, SpansMonitorsOfDifferentSizes) {
    FakeShell shell;
    shell.set_monitors({monitor(0, 0, 1920, 1080), monitor(1920, -200, 2560, 1440)});
    // The top is -200 and the bottom is the larger of 1080 and -200 + 1440 = 1240, so the height
    // is 1440. The width is 1920 + 2560 = 4480.
    EXPECT_EQ(monitors_bounding_rect(shell, "overlay"), (MonitorUnion{0, -200, 4480, 1440}));
}

TEST(MonitorsBoundingRect, RightEdgePastTheRangeSaturates) {
    FakeShell shell;
    shell.set_monitors({monitor(kMax - 100, 0, 1000, 10)});
    // The right edge would be kMax + 900. It stops at kMax, which leaves a width of 100 instead of
    // a wrapped, negative one.
    EXPECT_EQ(monitors_bounding_rect(shell, "overlay"), (MonitorUnion{kMax - 100, 0, 100, 10}));
}

TEST(MonitorsBoundingRect, NoneWithoutMonitorsOrWhenTheQueryFails) {
    FakeShell shell;
    shell.set_monitors({});
    EXPECT_EQ(monitors_bounding_rect(shell, "overlay"), std::nullopt);

    shell.set_monitors({monitor(0, 0, 1920, 1080)});
    shell.fail_on("monitors", "no display");
    EXPECT_EQ(monitors_bounding_rect(shell, "overlay"), std::nullopt);
}

TEST(MonitorsBoundingRect, SizeAboveTheSignedRangeCountsAsNegative) {
    FakeShell shell;
    // As a signed 32-bit number this width is -2147483648, which puts the right edge left of the
    // left one, so there is no rectangle to return.
    shell.set_monitors({monitor(0, 0, 0x80000000u, 1080)});
    EXPECT_EQ(monitors_bounding_rect(shell, "overlay"), std::nullopt);
}

struct ScaleCase {
    std::optional<double> dpr;
    double factor;
    double expected;
};

// A dpr counts only strictly between 0.05 and 20: both limits themselves fall through to the
// window factor, while 0.0501 and 19.99 are kept. The factor has no such upper limit, so 25
// passes, but it must be finite and above zero or the scale is 1.
TEST(SelectionScale, AcceptsPlausibleDprElseTheWindowFactorElseOne) {
    const ScaleCase cases[] = {
        {0.05, 2.0, 2.0},           {20.0, 2.0, 2.0},          {0.0501, 2.0, 0.0501},     {19.99, 2.0, 19.99},
        {std::nullopt, 2.0, 2.0},   {kInf, 2.0, 2.0},          {kNaN, 2.0, 2.0},          {1.5, 2.0, 1.5},
        {std::nullopt, 0.0, 1.0},   {std::nullopt, -1.0, 1.0}, {std::nullopt, kInf, 1.0}, {std::nullopt, kNaN, 1.0},
        {std::nullopt, 25.0, 25.0},
    };
    for (const auto& c : cases) {
        FakeShell shell;
        shell.set_scale_factor("overlay", c.factor);
        EXPECT_EQ(selection_scale(shell, "overlay", c.dpr), c.expected)
            << "dpr " << c.dpr.value_or(-99) << " factor " << c.factor;
    }
}

TEST(SelectionScale, FailedFactorQueryGivesOne) {
    FakeShell shell;
    shell.fail_on("scale_factor overlay", "gone");
    EXPECT_EQ(selection_scale(shell, "overlay", std::nullopt), 1.0);
}

struct ConversionCase {
    double x, y, w, h, s;
    PhysicalPosition origin;
    std::optional<std::vector<Monitor>> monitors;  // none: the monitor query fails
    ScreenRect expected;
};

TEST(SelectionToPhysicalRect, RoundsEdgesAndClipsToTheMonitors) {
    const std::vector<Monitor> one = {monitor(0, 0, 1920, 1080)};
    const std::vector<Monitor> two = {monitor(-1920, 0, 1920, 1080), monitor(0, 0, 1920, 1080)};
    // In the first case the left edge is 10.3 * 1.5 = 15.45, so 15, and the right edge is 110.5 *
    // 1.5 = 165.75, so 166, which makes the width 151. A selection wholly to the right of the
    // monitors, such as the one at 2000, keeps its left edge and gets width 0, not a negative one.
    const ConversionCase cases[] = {
        {10.3, 20.1, 100.2, 50.5, 1.5, {0, 0}, one, {15, 30, 151, 76}},
        // The width follows the rounded edges 10 and 31, not the rounded 20.2.
        {10.4, 0, 20.2, 10, 1, {0, 0}, one, {10, 0, 21, 10}},
        // -1919.5 rounds away from zero.
        {0.5, 0, 99.5, 10, 1, {-1920, 0}, two, {-1920, 0, 100, 10}},
        {2.5, 0, 10, 10, 1, {0, 0}, one, {3, 0, 10, 10}},
        {1800, 1000, 300, 200, 1, {0, 0}, one, {1800, 1000, 120, 80}},
        {2000, 100, 100, 100, 1, {0, 0}, one, {2000, 100, 0, 100}},
        // Edges beyond 32 bits saturate before the clip.
        {-1e12, -1e12, 1e13, 1e13, 1, {0, 0}, one, {0, 0, 1920, 1080}},
        {kNaN, 0, 10, 10, 1, {0, 0}, one, {0, 0, 0, 10}},
        {10, 10, -20, 5, 1, {0, 0}, std::nullopt, {10, 10, -20, 5}},
        // Saturated edges, no union: the width wraps to -1.
        {-3e9, 0, 6.5e9, 10, 1, {0, 0}, std::nullopt, {kMin, 0, -1, 10}},
        {100, 50, 200.5, 100, 2, {0, 0}, one, {200, 100, 401, 200}},
        {10, 10, 10, 10, 1, {100, 200}, one, {110, 210, 10, 10}},
    };
    // Each case gets a fresh shell, so a monitor query made to fail in one can't affect the next.
    for (const auto& c : cases) {
        FakeShell shell;
        // The origin is added before rounding. With -1920 and 0.5 the sum -1919.5 gives -1920,
        // whereas rounding 0.5 on its own first would give -1919.
        shell.set_inner_position("overlay", c.origin);
        if (c.monitors)
            shell.set_monitors(*c.monitors);
        else
            shell.fail_on("monitors", "no display");
        EXPECT_EQ(selection_to_physical_rect(shell, "overlay", c.s, c.x, c.y, c.w, c.h), c.expected)
            << c.x << "," << c.y << " " << c.w << "x" << c.h << " at " << c.s;
    }
}

TEST(SelectionToPhysicalRect, OriginFallsBackToTheOuterPositionThenZero) {
    FakeShell shell;
    shell.fail_on("inner_position overlay", "unknown");
    shell.set_outer_position("overlay", {100, 50});
    EXPECT_EQ(selection_to_physical_rect(shell, "overlay", 1, 10, 10, 20, 20), (ScreenRect{110, 60, 20, 20}));

    // The inner position still fails from above, so with the outer one failing as well the origin
    // is 0,0 and the selection stays at 10,10.
    shell.fail_on("outer_position overlay", "unknown");
    EXPECT_EQ(selection_to_physical_rect(shell, "overlay", 1, 10, 10, 20, 20), (ScreenRect{10, 10, 20, 20}));
}

// Converting NaN or an out-of-range double to an integer with a plain cast is undefined in C++, so
// these inputs need results of their own: 0 for NaN and the nearest limit for the rest.
TEST(RoundToI32, HalvesAwayFromZeroSaturatingNaNZero) {
    EXPECT_EQ(round_to_i32(58.5), 59);
    EXPECT_EQ(round_to_i32(-2.5), -3);
    EXPECT_EQ(round_to_i32(1e300), kMax);
    EXPECT_EQ(round_to_i32(-kInf), kMin);
    EXPECT_EQ(round_to_i32(kNaN), 0);
}

TEST(OverlaySelectionRect, ConvertsOnTheOverlayAndReturnsTheScaleUsed) {
    FakeShell shell;
    App app{shell, {}};
    shell.set_scale_factor("overlay", 1.25);
    auto selection = overlay_selection_rect(app, 100, 50, 200.5, 100, 2.0);
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection->rect, (ScreenRect{200, 100, 401, 200}));
    EXPECT_EQ(selection->scale, 2.0);

    // Without a dpr the factor 1.25 applies. The top is 50 * 1.25 = 62.5, so 63, and the bottom is
    // 187.5, so 188, which gives the height 125.
    selection = overlay_selection_rect(app, 100, 50, 200, 100, std::nullopt);
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection->rect, (ScreenRect{125, 63, 250, 125}));
    EXPECT_EQ(selection->scale, 1.25);

    shell.fail_on("scale_factor", "gone");
    EXPECT_EQ(overlay_selection_rect(app, 0, 0, 10, 10, std::nullopt)->scale, 1.0);
}

// The dpr of 1.0 would be usable by itself, but a missing window is an error here and not a case
// for the fallbacks.
TEST(OverlaySelectionRect, FailsWithoutTheOverlay) {
    FakeShell shell;
    App app{shell, {}};
    shell.remove_window("overlay");
    auto selection = overlay_selection_rect(app, 0, 0, 10, 10, 1.0);
    ASSERT_FALSE(selection);
    EXPECT_EQ(selection.error(), "Overlay window not found");
}

}  // namespace
}  // namespace vantrel
