#pragma once
// The web view and what it shows: the embedded page on velto://app/ under its policy, the
// page-side script, the bridge's native side (calls in, channel batches out), the page-load hook,
// and what the view may not do (navigate away, open windows, ask permissions, offer a menu that
// leaves the page).
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "window.hpp"

namespace velto {
struct App;
}

namespace velto::shell {

// What the page is made of: its embedded files, the path of its document among them, the
// content security policy they are served under, and the script injected at document start.
struct PageSource {
    GResource* files = nullptr;
    std::string document;
    std::string csp;
    std::string script;
};

class Page {
public:
    // `close_window` closes the window for good: the page asked for it, or it cannot be asked.
    Page(App& app, PageSource source, std::function<void()> close_window);
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    // Once, for the window to hold; then load() shows the page in it.
    WebKitWebView* create_view();
    void load();
    WebKitWebView* view() const { return view_; }

    // The page's channels and replies, for the core's Host.
    bridge::PageHub& hub() { return hub_; }

    // The window's close request: the page decides; a page without a close listener (not
    // started, crashed, or one that never listens) cannot, so the window closes.
    void ask_to_close();
    // The window is gone.
    void closed() { hub_.closed(); }

private:
    App& app_;
    PageSource source_;
    std::function<void()> close_window_;
    bridge::PageHub hub_;
    WebKitWebView* view_ = nullptr;
    std::optional<std::chrono::steady_clock::time_point> last_crash_;

    void deliver(std::string batch);
    void on_call(JSCValue* message, WebKitScriptMessageReply* reply);
    void on_window_message(JSCValue* message, WebKitScriptMessageReply* reply);
    void on_load(WebKitLoadEvent event);
    void on_crash(WebKitWebProcessTerminationReason reason);
    void serve(WebKitURISchemeRequest* request);
};

}  // namespace velto::shell
