#pragma once
// The window's side of the program that needs no GTK: its fixed configuration and security
// policy, the menu bar, the menu and page-load hooks, the files served to the page, and the
// transport between page and core (call decoding, reply envelopes, channels, page generations).
// The GTK shell (src/platform/shell*) wires these to the real window.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dispatch.hpp"
#include "host.hpp"
#include "lib.hpp"
#include "result.hpp"

namespace velto {

inline constexpr std::string_view PRODUCT_NAME = "Velto";
inline constexpr std::string_view PRODUCT_VERSION = "0.1.0";
// Names the data and cache directories.
inline constexpr std::string_view APP_ID = "app.velto.Velto";

struct WindowConfig {
    std::string label;
    std::string page;  // inside the embedded files
    std::string title;
    int width = 0, height = 0;          // of the web view
    int min_width = 0, min_height = 0;  // of the web view
};
WindowConfig main_window();

// Sent as a response header with every embedded file. The page's calls and channel messages do
// not go through fetch (script message handlers are outside the policy), so our shell has no
// IPC origin to allow beyond the ipc: scheme.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc:; "
    "media-src 'self' blob:; object-src 'none'; frame-src 'none'; base-uri 'none'";

// The page's address; navigation anywhere else is refused.
inline constexpr std::string_view PAGE_ORIGIN = "velto://app/";

// ---- menu bar ----

// Items whose title, shortcut and action are the platform's own; they never reach on_menu_event.
enum class StandardItem { About, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Zoom, CloseWindow };

struct MenuItem {
    enum class Kind { Standard, Separator, Custom };
    Kind kind = Kind::Separator;
    StandardItem standard = StandardItem::About;  // Kind::Standard
    std::string id;                               // Kind::Custom
    std::string text;                             // Kind::Custom
    std::string accelerator;                      // Kind::Custom, e.g. "Ctrl+Q"
};

struct Submenu {
    std::string title;
    std::vector<MenuItem> items;
};
using MenuBar = std::vector<Submenu>;

Result<MenuBar> build_menu(App& app);

// The windows of the shell, by label.
class Windows {
public:
    virtual ~Windows() = default;
    // Asks the window to close exactly as its close button does. False when there is no such window.
    virtual bool request_close(std::string_view label) = 0;
};

struct MenuEvent {
    std::string id;
};
void on_menu_event(App& app, Windows& windows, const MenuEvent& event);

enum class PageLoad { Started, Finished };
// Every load start interrupts running audio work, on the blocking pool, without waiting.
void on_page_load(App& app, PageLoad event);

// ---- embedded files ----

struct Asset {
    std::string resource;      // path inside the compiled resource bundle
    std::string content_type;  // MIME type
};
// The file behind the path of a velto://app/ address ("/" is the page); none for anything that
// is not a plain path inside the bundle.
std::optional<Asset> asset_for(std::string_view path);

// A file-chooser pattern for one extension that matches it in any letter case ("wav" gives
// "*.[wW][aA][vV]"): the chooser's own matching is case-sensitive.
std::string file_pattern(std::string_view extension);

// ---- page <-> core transport ----
namespace bridge {

// One call from the page-side script: the text [name, argsText, [channelIds...]].
struct Call {
    std::string name;
    std::string args;                    // the page's JSON text of the arguments, untouched
    std::vector<std::int64_t> channels;  // the channel handles inside the arguments
};
Result<Call> parse_call(std::string_view text);

// {"ok":true,"value":<value text>} or {"ok":false,"error":"<message>"}.
std::string envelope(const Result<std::string>& result);

// Page generations, channels and held replies of the one web view. Senders on any thread post
// to the main thread through `post`, which must run tasks in the order they were posted;
// `deliver` runs there and hands a batch [[id,"<json>"],...] to the page.
class PageHub {
public:
    using Post = std::function<void(std::function<void()>)>;
    using Deliver = std::function<void(std::string batch)>;

    PageHub(Post post, Deliver deliver);

    // Main thread. A page load starts (or the page's process died): earlier channels and
    // replies belong to a page that is gone.
    void page_started();
    // Main thread. The window is gone: every later send fails and no reply is answered.
    void closed();
    std::uint64_t generation() const;

    // Main thread, when a call arrives: these handles belong to the current page.
    void bind_channels(std::span<const std::int64_t> ids);
    // Any thread. Null when the page never made this handle.
    std::shared_ptr<Channel> channel(std::int64_t id);

    // A reply slot for a call of the current page. `answer` gets the envelope on the main thread,
    // only while that page is still shown. Dropped unanswered, the slot answers JOB_INTERRUPTED.
    Reply reply(std::function<void(std::string envelope)> answer);

    struct State;  // shared with the channels and reply slots it hands out

private:
    std::shared_ptr<State> state_;
};

}  // namespace bridge
}  // namespace velto
