/*
 * Assembles the constant description that the shell starts from: the window set, the command
 * grants, the plugin settings, the package data and the icon. The version text is parsed first,
 * and a failure there ends the build before anything else is made. Nothing is kept between calls,
 * so each call returns a fresh context around the pages it is given.
 */
#include "context/app_context.hpp"

#include <cmath>

namespace vantrel {
namespace {

// The labels are the keys by which the capture code shows, hides and moves these windows, so
// renaming one here means changing those calls too.
std::vector<WindowConfig> window_definitions() {
    WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Vantrel";
    main.width = 480;
    main.height = 680;
    main.center = true;
    main.resizable = false;

    // The frameless see-through windows above everything, hidden until a capture needs them.
    auto floating = [](std::string label, std::string url, std::string title) {
        WindowConfig window;
        window.label = std::move(label);
        window.url = std::move(url);
        window.title = std::move(title);
        window.visible = false;
        window.resizable = false;
        window.decorations = false;
        window.transparent = true;
        window.always_on_top = true;
        window.skip_taskbar = true;
        window.shadow = false;
        return window;
    };
    // No size is given here: show_capture_overlay lays the window over the bounding box of all
    // monitors before showing it.
    WindowConfig overlay = floating("overlay", "src/overlay.html", "Capture Overlay");

    WindowConfig progress;
    progress.label = "progress";
    progress.url = "src/progress.html";
    progress.title = "Uploading...";
    progress.width = 320;
    progress.height = 120;
    progress.center = true;
    progress.visible = false;
    progress.grows_with_text = true;

    WindowConfig recording = floating("recording", "src/recording.html", "Recording");
    // recording_window_position places this window by the same 200 x 52, times the scale; change
    // both together.
    recording.width = 200;
    recording.height = 52;
    recording.content_protected = true;

    WindowConfig region_border = floating("region-border", "src/region-border.html", "Region Border");
    region_border.content_protected = true;

    return {main, overlay, progress, recording, region_border};
}

}  // namespace

RgbaImage default_window_icon() {
    RgbaImage icon{16, 16, std::vector<uint8_t>(16 * 16 * 4)};
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            // Measured from pixel centres, so the drawing is symmetric: x = 0 gives -7.5 and x =
            // 15 gives 7.5.
            double cx = x + 0.5 - 8, cy = y + 0.5 - 8;
            // Rounded corners: radius 3 around the inner corner points.
            double ex = std::max(std::abs(cx) - 5, 0.0), ey = std::max(std::abs(cy) - 5, 0.0);
            uint8_t* pixel = &icon.pixels[(y * 16 + x) * 4];
            // A skipped pixel keeps the vector's zeros and so stays transparent. At (0, 0) both
            // excesses are 2.5 and hypot is about 3.54, so it is skipped; (1, 0) gives about 2.92
            // and is painted.
            if (std::hypot(ex, ey) > 3) continue;
            double r = std::hypot(cx, cy);
            uint8_t rgba[4] = {24, 24, 28, 255};
            // Radii between 2.5 and 4 keep the dark fill, which separates the dot from the ring.
            if (r <= 2.5) {
                rgba[0] = rgba[1] = rgba[2] = 255;
            } else if (r >= 4 && r <= 5.5) {
                rgba[0] = 59, rgba[1] = 130, rgba[2] = 246;
            }
            std::copy(rgba, rgba + 4, pixel);
        }
    }
    return icon;
}


Result<AppContext> app_context(AssetTable assets) {
    auto version = parse_semver(VANTREL_VERSION);
    if (!version) return fail(version.error());
    AppContext context;
    context.product_name = "Vantrel";
    context.version = VANTREL_VERSION;
    context.identifier = "com.vantrel.desktop";
    context.windows = window_definitions();
    context.grants = grant_table();
    context.plugin_settings = {
        {"fs", {{"requireLiteralLeadingDot", false}}},
        {"shell", {{"open", true}}},
        {"updater", {{"endpoints", {VANTREL_UPDATE_ENDPOINT}}, {"pubkey", VANTREL_UPDATE_PUBKEY}}},
    };
    context.package = PackageInfo{"Vantrel", *version, "", "", "vantrel"};
    context.default_window_icon = default_window_icon();
    context.assets = assets;
    return context;
}

}  // namespace vantrel
