#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1, assembled from its parts: the core's Host
// (shell_host), the page in its web view with the bridge's native side (shell_page), the window
// "main" with its menu bar (shell_window), the colour scheme (shell_appearance) and the page's
// context menu (shell_context_menu). Only the shell sources and main.cpp include GTK.
#include <filesystem>

struct _WebKitWebView;

namespace velto {

struct App;

// Assembles the shell, builds its configuration on a thread with an 8 MiB stack and runs the
// event loop. Never returns: the process ends with status 0 when the window is gone, and with
// status 101 (message on stderr) when start-up fails.
[[noreturn]] void run();

namespace shell {

// The page-side interface, injected at document start.
extern const char* const PAGE_SCRIPT;

// The assembled shell, as the tests and benchmarks that drive it see it.
class Window {
public:
    virtual App& app() = 0;
    virtual _WebKitWebView* web_view() = 0;

protected:
    ~Window() = default;
};

// With GTK initialised: the shell on these directories. Runs the setup hook, then opens the
// window showing the embedded page; failures end the process like a failed start-up. Lives
// until the process ends.
Window& open(std::filesystem::path data, std::filesystem::path cache);

}  // namespace shell
}  // namespace velto
