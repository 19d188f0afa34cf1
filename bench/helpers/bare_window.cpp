// The start-up benchmark's reference: a bare WebKitGTK window of the product's size showing the
// product's page, served from the same embedded bundle on the same scheme. Nothing else: no menu,
// no bridge, no data directory, WebKit's default context and settings.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

extern "C" GResource* velto_web_get_resource(void);

namespace {

const char* type_of(const std::string& path) {
    auto ends = [&](const char* suffix) {
        const std::size_t n = std::strlen(suffix);
        return path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
    };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".json")) return "application/json";
    return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string file = path && *path && std::strcmp(path, "/") != 0 ? path : "/index.html";
    GBytes* bytes = g_resource_lookup_data(velto_web_get_resource(), ("/app" + file).c_str(),
                                           G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, gint64(g_bytes_get_size(bytes)), type_of(file));
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "velto", serve, nullptr, nullptr);
    // The page's module scripts load with crossorigin set: the scheme must allow that.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "velto");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "velto");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Velto bare window");
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 800);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "velto://app/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
