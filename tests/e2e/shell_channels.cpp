// Channels through the real web view: 10,000 messages sent from a worker thread reach the page's
// callback in order, and once the page starts loading again a send reports the page gone.
// Needs a display; ctest runs under scripts/headless.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host.hpp"
#include "lib.hpp"
#include "platform/shell.hpp"

namespace {

// Follows one channel from its creation in the page to its end. The page makes a handle, passes it
// to the shell in a command and returns its id; send_all() looks the channel up by that id and
// lets a worker thread send the numbers 0 to 9999, while a second script waits for them and checks
// the order. Then check_order() reloads the page and tries the old channel once more. The steps
// are callbacks on the main loop, and finish() ends the process from whichever step decides the
// verdict.
constexpr int COUNT = 10'000;

std::filesystem::path root;
velto::shell::Window* window = nullptr;

// Also called from the worker thread. _exit ends the process without waiting for that thread, and
// skips stdio's buffers, hence the flush.
[[noreturn]] void finish(int status, const char* message) {
    std::fprintf(status ? stderr : stdout, "shell_channels: %s\n", message);
    std::fflush(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    _exit(status);
}

// Runs a page script and hands its value (as text) to `next` on the main thread.
void page(const char* body, void (*next)(std::string)) {
    webkit_web_view_call_async_javascript_function(
        window->web_view(), body, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (!value) finish(1, error ? error->message : "page script failed");
            char* text = jsc_value_to_string(value);
            std::string out = text ? text : "";
            g_free(text);
            g_object_unref(value);
            reinterpret_cast<void (*)(std::string)>(data)(out);
        },
        reinterpret_cast<gpointer>(next));
}

// Assigned before the worker starts, so the thread finds it set. Still held after the reload, as
// the last send needs the old channel.
std::shared_ptr<velto::Channel> channel;
std::atomic<bool> stale_send_failed{false};

void check_order(std::string verdict) {
    if (verdict != "ok") finish(1, ("page saw: " + verdict).c_str());
    // A reload starts: the channel of the old page is gone.
    g_signal_connect(window->web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_STARTED) return;
                         if (channel->send("1")) finish(1, "a send after the page load started succeeded");
                         finish(0, "10000 messages in order; stale send refused");
                     }),
                     nullptr);
    webkit_web_view_reload(window->web_view());
}

void send_all(std::string id_text) {
    std::int64_t id = std::stoll(id_text);
    channel = window->app().host->channel(id);
    if (!channel) finish(1, "the shell does not know the page's channel");
    // Runs beside the main loop, which has to stay free for the script below.
    std::thread([] {
        for (int i = 0; i < COUNT; ++i)
            if (!channel->send(std::to_string(i))) finish(1, "a send failed while the page was there");
    }).detach();
    // The numbers are sent as JSON text and arrive as numbers, so comparing each with its index
    // finds a lost, doubled or swapped message. The limit of 60 seconds lies below main()'s 120,
    // so a loss is reported with the count reached.
    page(R"JS(
        const deadline = Date.now() + 60000;
        while (window.__got.length < 10000 && Date.now() < deadline) await new Promise(r => setTimeout(r, 10));
        if (window.__got.length !== 10000) return "only " + window.__got.length;
        for (let i = 0; i < 10000; i++) if (window.__got[i] !== i) return "message " + i + " was " + window.__got[i];
        return "ok";
    )JS", check_order);
}

}  // namespace

int main() {
    if (!gtk_init_check(nullptr, nullptr)) finish(1, "needs a display");
    std::string pattern = (std::filesystem::temp_directory_path() / "velto-shell-XXXXXX").string();
    if (!mkdtemp(pattern.data())) finish(1, "mkdtemp failed");
    root = pattern;
    window = &velto::shell::open(root / "data", root / "cache");
    static bool started = false;
    g_signal_connect(window->web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_FINISHED || started) return;
                         // Set before the script starts; the reload's own finished load must not
                         // begin the test again.
                         started = true;
                         // The handle reaches the shell inside a command's arguments (an extra key).
                         page(R"JS(
                             window.__got = [];
                             const handle = window.__VELTO_SHELL__.channel((m) => window.__got.push(m));
                             await window.__VELTO_SHELL__.invoke("cancel_audio", { progress: handle });
                             return String(handle.__channel);
                         )JS", send_all);
                     }),
                     nullptr);
    g_timeout_add_seconds(120, [](gpointer) -> gboolean { finish(1, "timed out"); }, nullptr);
    gtk_main();
    finish(1, "loop ended");
}
