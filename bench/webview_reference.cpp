// The references that the benchmarks measure the program against, each the least
// that a program built on this web view costs for the same job:
//
//   vantrel_webview_reference          one GTK window holding one web view that shows a
//                                      small local page (memory at rest)
//   vantrel_webview_reference --drag   a transparent, undecorated window over the whole
//                                      screen holding one composited web view, set up as
//                                      the program's transparent windows are, whose page
//                                      redraws the whole screen at each pointer move of a
//                                      drag (the overlay's redraw)

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

namespace {

constexpr const char* kRestPage =
    "<!doctype html><title>reference</title><body style='background:#0e0e10;color:#eee'>"
    "<h1>Reference</h1><p>One web view.</p>";

// One canvas over the whole view. At each move it is cleared and dimmed whole, the
// selection is cleared and its corners are marked in the screenshot mode's line
// colour: the pixels that the benchmark's checks look for, and nothing else.
constexpr const char* kDragPage = R"(<!doctype html><title>drag reference</title>
<style>html, body { margin: 0; height: 100%; overflow: hidden; background: transparent; }
canvas { position: absolute; left: 0; top: 0; }</style>
<canvas id="canvas"></canvas>
<script>
const canvas = document.getElementById('canvas');
const ctx = canvas.getContext('2d');
let start = null;
let end = null;

function draw() {
  ctx.clearRect(0, 0, innerWidth, innerHeight);
  ctx.fillStyle = 'rgba(0, 0, 0, 0.55)';
  ctx.fillRect(0, 0, innerWidth, innerHeight);
  if (!start) return;
  const left = Math.min(start.x, end.x);
  const top = Math.min(start.y, end.y);
  const width = Math.abs(end.x - start.x);
  const height = Math.abs(end.y - start.y);
  if (width < 2 || height < 2) return;
  ctx.clearRect(left, top, width, height);
  ctx.fillStyle = '#4f8cff';
  ctx.fillRect(left, top, 8, 8);
  ctx.fillRect(left + width - 8, top, 8, 8);
  ctx.fillRect(left, top + height - 8, 8, 8);
  ctx.fillRect(left + width - 8, top + height - 8, 8, 8);
}

function layout() {
  const dpr = window.devicePixelRatio || 1;
  canvas.width = Math.round(innerWidth * dpr);
  canvas.height = Math.round(innerHeight * dpr);
  canvas.style.width = `${innerWidth}px`;
  canvas.style.height = `${innerHeight}px`;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  draw();
}

addEventListener('pointerdown', (e) => {
  start = end = { x: e.clientX, y: e.clientY };
  draw();
});
addEventListener('pointermove', (e) => {
  if (!start) return;
  end = { x: e.clientX, y: e.clientY };
  draw();
});
addEventListener('pointerup', () => {
  start = null;
  draw();
});
addEventListener('resize', layout);
layout();
</script>)";

void set_feature(WebKitSettings* settings, std::string_view identifier, bool enabled) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (identifier == webkit_feature_get_identifier(feature))
            webkit_settings_set_feature_enabled(settings, feature, enabled);
    }
    webkit_feature_list_unref(features);
}

// The window as the program shows its overlay: the screen's size at its origin, above
// the others, with an alpha channel; the view composited, its canvas drawn on the
// processor.
GtkWidget* drag_window(GtkWidget* window) {
    GdkWindow* root = gdk_get_default_root_window();
    gtk_window_set_title(GTK_WINDOW(window), "Drag reference");
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(window), gdk_window_get_width(root), gdk_window_get_height(root));
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
        gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    set_feature(settings, "CanvasUsesAcceleratedDrawing", false);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
    g_object_unref(settings);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
    gtk_widget_set_size_request(view, 1, 1);
    return view;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const bool drag = argc > 1 && std::string_view(argv[1]) == "--drag";
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = nullptr;
    if (drag) {
        view = drag_window(window);
    } else {
        gtk_window_set_title(GTK_WINDOW(window), "Web view reference");
        gtk_window_set_default_size(GTK_WINDOW(window), 480, 680);
        view = webkit_web_view_new();
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), drag ? kDragPage : kRestPage, "about:blank");
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
