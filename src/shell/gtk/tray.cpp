// The tray icon (XEmbed, through GtkStatusIcon) and PNG decoding.

#include <X11/Xlib.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>

#include <string>

#include "shell/gtk/gtk_shell.hpp"

namespace vantrel {
namespace {

// Any button number other than 2 and 3 counts as Left, so the extra buttons of a mouse act like
// the primary one.
MouseButton button_of(guint button) {
    switch (button) {
        case 3: return MouseButton::Right;
        case 2: return MouseButton::Middle;
        default: return MouseButton::Left;
    }
}

}  // namespace

// GtkStatusIcon is deprecated in GTK 3 but is the toolkit's XEmbed tray icon.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

Result<RgbaImage> GtkShell::decode_png(const std::vector<uint8_t>& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error);
    // The loader has to be closed before it is released, even after a failed write. In that case
    // `error` already holds the write's failure, and GLib forbids storing a second error over a
    // set one, so the close gets null instead.
    bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
    GdkPixbuf* decoded = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!decoded) {
        std::string message = error ? error->message : "the image could not be decoded";
        if (error) g_error_free(error);
        g_object_unref(loader);
        return fail(message);
    }
    // The loader owns `decoded`, so a separate copy is made before the loader is released. An
    // image without alpha comes out fully opaque; one with alpha keeps it.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
    g_object_unref(loader);
    RgbaImage image{uint32_t(gdk_pixbuf_get_width(rgba)), uint32_t(gdk_pixbuf_get_height(rgba)), {}};
    const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
    int stride = gdk_pixbuf_get_rowstride(rgba);
    image.pixels.reserve(size_t(image.width) * image.height * 4);
    // Rows are copied one at a time because a pixbuf may pad them: at width 3 a row has 12 bytes
    // of pixels while the stride can be larger, and RgbaImage allows no padding.
    for (uint32_t y = 0; y < image.height; ++y)
        image.pixels.insert(image.pixels.end(), pixels + y * stride, pixels + y * stride + image.width * 4);
    g_object_unref(rgba);
    return image;
}

Result<void> GtkShell::set_tray(TrayIcon tray) {
    return query<void>([this, tray = std::move(tray)]() mutable -> Result<void> {
        if (tray.image.pixels.size() != size_t(tray.image.width) * tray.image.height * 4 || tray.image.width == 0)
            return fail("the tray icon image is empty or has the wrong size");
        if (tray_icon_) g_object_unref(tray_icon_);
        if (tray_menu_) gtk_widget_destroy(tray_menu_);
        tray_ = std::move(tray);

        tray_menu_ = gtk_menu_new();
        for (const TrayMenuEntry& entry : tray_.menu) {
            GtkWidget* item;
            if (const auto* menu_item = std::get_if<TrayMenuItem>(&entry)) {
                item = gtk_menu_item_new_with_label(menu_item->label.c_str());
                // The id lives in the item, so the handler finds it whatever the menu becomes.
                g_object_set_data_full(G_OBJECT(item), "vantrel-id", g_strdup(menu_item->id.c_str()), g_free);
                g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer self) {
                                     auto* shell = static_cast<GtkShell*>(self);
                                     std::string id = static_cast<const char*>(
                                         g_object_get_data(G_OBJECT(activated), "vantrel-id"));
                                     if (auto handler = shell->tray_.on_menu_event) handler(id);
                                 }),
                                 this);
            } else {
                item = gtk_separator_menu_item_new();
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), item);
        }
        gtk_widget_show_all(tray_menu_);

        GBytes* bytes = g_bytes_new(tray_.image.pixels.data(), tray_.image.pixels.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(tray_.image.width),
                                                      int(tray_.image.height), int(tray_.image.width * 4));
        g_bytes_unref(bytes);
        tray_icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
        g_object_unref(pixbuf);
        gtk_status_icon_set_tooltip_text(tray_icon_, tray_.tooltip.c_str());
        gtk_status_icon_set_title(tray_icon_, tray_.tooltip.c_str());
        g_signal_connect(tray_icon_, "button-release-event",
                         G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer self) -> gboolean {
                             auto* shell = static_cast<GtkShell*>(self);
                             MouseButton button = button_of(event->button);
                             if (auto handler = shell->tray_.on_icon_event)
                                 handler(TrayIconEvent{TrayIconEvent::Kind::Click, button, ButtonState::Released});
                             bool menu = button == MouseButton::Right ||
                                         (button == MouseButton::Left && shell->tray_.menu_on_left_click);
                             if (menu && shell->tray_menu_)
                                 gtk_menu_popup_at_pointer(GTK_MENU(shell->tray_menu_),
                                                           reinterpret_cast<GdkEvent*>(event));
                             return TRUE;
                         }),
                         this);
        gtk_status_icon_set_visible(tray_icon_, TRUE);
        return {};
    });
}

Result<bool> GtkShell::tray_icon_shown() {
    return query<bool>([this]() -> Result<bool> {
        if (tray_icon_ && gtk_status_icon_is_embedded(tray_icon_)) return true;
        // The icon docks a moment after a tray appears, so a tray that owns its
        // selection counts as showing it already.
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return fail("no display");
        const std::string selection =
            "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display)));
        Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
        return XGetSelectionOwner(xdisplay, XInternAtom(xdisplay, selection.c_str(), False)) != None;
    });
}

#pragma GCC diagnostic pop

}  // namespace vantrel
