#pragma once
// What the benchmarks of the real web view share: the product's shell on a temporary data
// directory, page scripts run to their end, key presses sent to the view as GTK delivers them,
// plain comparison pages on the page's own origin, and a bare script-message handler that
// answers prepared JSON. Needs a display (make bench runs these under scripts/headless).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <sqlite3.h>
#include "dispatch.hpp"
#include "lib.hpp"
#include "platform/shell.hpp"

#include "store/store.hpp"

namespace velto::bench {

class PageBench {
public:
    explicit PageBench(const char* name) : name_(name) {
        if (!gtk_init_check(nullptr, nullptr)) fail("needs a display (run under scripts/headless)");
        std::string pattern = (std::filesystem::temp_directory_path() / "velto-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) fail("mkdtemp failed");
        root_ = pattern;
        window_ = &shell::open(root_ / "data", root_ / "cache");
        g_signal_connect(view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             if (event == WEBKIT_LOAD_FINISHED) ++static_cast<PageBench*>(data)->loads_;
                         }),
                         this);
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view());
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
        g_signal_connect(content, "script-message-with-reply-received::bench",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                        gpointer data) -> gboolean {
                             auto* self = static_cast<PageBench*>(data);
                             JSCValue* value =
                                 jsc_value_new_string(jsc_value_get_context(message), self->bare_answer.c_str());
                             webkit_script_message_reply_return_value(reply, value);
                             g_object_unref(value);
                             return TRUE;
                         }),
                         this);
        g_timeout_add_seconds(
            600, [](gpointer data) -> gboolean { static_cast<PageBench*>(data)->fail("timed out"); }, this);
        wait_load();
    }

    [[noreturn]] void fail(const std::string& message) {
        std::fprintf(stderr, "%s: %s\n", name_, message.c_str());
        finish(1);
    }

    [[noreturn]] void finish(int status) {
        std::fflush(nullptr);
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
        _exit(status);
    }

    WebKitWebView* view() { return window_->web_view(); }
    App& app() { return window_->app(); }

    // What the page's bare handler `window.webkit.messageHandlers.bench` answers to every message.
    std::string bare_answer = R"({"ok":true,"value":null})";

    // Runs an async page function with string arguments and returns its value as text.
    std::string js(const char* body, const std::vector<std::pair<const char*, std::string>>& arguments = {}) {
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        for (const auto& [key, value] : arguments) g_variant_dict_insert(&dict, key, "s", value.c_str());
        struct Call {
            bool done = false;
            std::string value, error;
        } call;
        webkit_web_view_call_async_javascript_function(
            view(), body, -1, g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto* call = static_cast<Call*>(data);
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value) {
                    char* text = jsc_value_to_string(value);
                    call->value = text ? text : "";
                    g_free(text);
                    g_object_unref(value);
                } else {
                    call->error = error ? error->message : "page script failed";
                    if (error) g_error_free(error);
                }
                call->done = true;
            },
            &call);
        while (!call.done) g_main_context_iteration(nullptr, TRUE);
        if (!call.error.empty()) fail(call.error);
        return call.value;
    }

    // Loads the product's page again and waits until it has finished loading.
    void reload() {
        int before = loads_;
        webkit_web_view_load_uri(view(), "velto://app/index.html");
        while (loads_ == before) g_main_context_iteration(nullptr, TRUE);
    }

    // A plain page of our own on the page's origin (the shell lets the view go nowhere else).
    void load_plain(const std::string& html) {
        int before = loads_;
        webkit_web_view_load_html(view(), html.c_str(), "velto://app/plain.html");
        while (loads_ == before) g_main_context_iteration(nullptr, TRUE);
    }

    void wait_load() {
        while (loads_ == 0) g_main_context_iteration(nullptr, TRUE);
    }

    // Polls a page expression (an async function body returning true when ready) for up to `seconds`.
    void wait_for(const char* ready, int seconds, const std::string& what) {
        std::string body = std::string("const deadline = Date.now() + ") + std::to_string(seconds * 1000) +
                           "; const ready = async () => { " + ready +
                           " }; while (!(await ready())) { if (Date.now() > deadline) return false;"
                           " await new Promise((r) => setTimeout(r, 50)); } return true;";
        if (js(body.c_str()) != "true") fail(what);
    }

    // One key press and release, delivered to the window as GTK delivers the keyboard's.
    void key(guint keyval) {
        GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view()));
        GdkWindow* window = gtk_widget_get_window(toplevel);
        GdkDisplay* display = gdk_window_get_display(window);
        GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
        GdkKeymapKey* keys = nullptr;
        gint count = 0;
        gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
        guint16 code = count > 0 ? guint16(keys[0].keycode) : 0;
        g_free(keys);
        for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            event->key.window = GDK_WINDOW(g_object_ref(window));
            event->key.send_event = FALSE;
            event->key.time = GDK_CURRENT_TIME;
            event->key.keyval = keyval;
            event->key.hardware_keycode = code;
            event->key.length = 0;
            event->key.string = g_strdup("");
            gdk_event_set_device(event, keyboard);
            gtk_main_do_event(event);
            gdk_event_free(event);
        }
    }

    // Focuses the window and the view, as a click on the window would.
    void focus_view() {
        GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view()));
        gtk_window_present(GTK_WINDOW(toplevel));
        gtk_widget_grab_focus(GTK_WIDGET(view()));
        for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    }

    // Runs SQL on the program's own store connection.
    void sql(const std::string& text) {
        auto db = app().db->lock();
        if (!db) fail("the store is not open");
        char* error = nullptr;
        if (sqlite3_exec((*db)->handle(), text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error ? error : "sql failed";
            sqlite3_free(error);
            fail(message);
        }
    }

    // Model settings, so that the page opens the workspace (nothing is ever sent).
    void configure() {
        sql("INSERT OR REPLACE INTO settings(id,base_url,model,credential) VALUES(1,'https://127.0.0.1:9/v1','bench','')");
    }

    // A synchronous command through the dispatcher: its result's JSON text.
    std::string command(const std::string& name, const std::string& args) {
        std::optional<Result<std::string>> reply;
        if (!dispatch(app(), name, args, [&](Result<std::string> r) { reply = std::move(r); }))
            fail("unknown command " + name);
        if (!reply) fail(name + " is not answered at once");
        if (!*reply) fail(name + ": " + reply->error());
        return **reply;
    }

private:
    const char* name_;
    std::filesystem::path root_;
    shell::Window* window_ = nullptr;
    int loads_ = 0;
};

inline double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

inline std::vector<double> numbers(const std::string& json) {
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (!parsed.is_array()) return {};
    return parsed.get<std::vector<double>>();
}

}  // namespace velto::bench
