// The memory reference: one GTK window holding one WebKitGTK web view that shows a
// small local page, the least that any program built on this web view costs.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Web view reference");
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 680);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><title>reference</title><body style='background:#0e0e10;color:#eee'>"
                              "<h1>Reference</h1><p>One web view.</p>",
                              "about:blank");
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
