#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1: the window "main" with its menu bar and web view,
// the embedded page on velto://app/, the bridge between page and core, and the native dialogs.
// Only the shell sources and main.cpp include GTK.
#include <exception>
#include <filesystem>
#include <functional>

struct _WebKitWebView;
struct _WebKitContextMenu;

namespace velto {

struct App;

// Assembles the shell, builds its configuration on a thread with an 8 MiB stack and runs the
// event loop. Never returns: the process ends with status 0 when the window is gone, and with
// status 101 (message on stderr) when start-up fails.
[[noreturn]] void run();

namespace shell {

// The page-side interface, injected at document start.
extern const char* const PAGE_SCRIPT;

class Window {
public:
    virtual App& app() = 0;
    virtual _WebKitWebView* web_view() = 0;

protected:
    ~Window() = default;
};

// Writes one line to stderr; never throws.
void report_escaped(const char* what) noexcept;

// Every function that GLib, GTK or WebKit calls runs its body through this: nothing may unwind
// through their frames. What escapes is reported, and the C caller gets `fallback`.
template <class R, class F>
R shielded(R fallback, F&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        report_escaped(e.what());
    } catch (...) {
        report_escaped("unknown exception in a callback");
    }
    return fallback;
}
template <class F>
void shielded(F&& body) noexcept {
    shielded(0, [&] {
        body();
        return 0;
    });
}

// Leaves in the page's context menu what editing text needs (cut, copy, paste, select all,
// spelling and input methods where WebKit offers them), nothing that navigates or inspects, and
// no separator at either end or beside another. False when nothing is left to show.
bool trim_page_menu(_WebKitContextMenu* menu);

enum class ColorScheme { Default, Dark, Light };

// Follows the desktop's colour-scheme preference: the settings portal's appearance key, or GNOME's
// interface setting where no portal answers. `changed` runs on the main thread once the
// preference is known and at every change; nothing runs where neither source exists.
void follow_color_scheme(std::function<void(ColorScheme)> changed);

// With GTK initialised: the shell on these directories. Runs the setup hook, then opens the
// window showing the embedded page; failures end the process like a failed start-up. Lives
// until the process ends.
Window& open(std::filesystem::path data, std::filesystem::path cache);

}  // namespace shell
}  // namespace velto
