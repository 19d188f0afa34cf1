// The GTK shell with its real web view: first the page's context menu as WebKit builds it for each
// place (a table; no view needed); native dialogs asked for from a job thread and answered
// on the main thread; then channels: 10,000 messages sent from a worker thread reach the page's
// callback in order, and once the page starts loading again a send reports the page gone.
// Needs a display; ctest runs under scripts/headless.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host.hpp"
#include "lib.hpp"
#include "platform/shell.hpp"
#include "platform/shell_context_menu.hpp"

namespace {

// The page script in send_all and the success text in check_order spell this number out as
// literals, so the three change together. With a smaller count here alone, the page would wait out
// its 60-second deadline and report "only" the number that came.
constexpr int COUNT = 10'000;

// Holds the data and cache folders and the files the dialog checks choose. It stays empty until
// main has made the directory, so an earlier finish has nothing to delete.
std::filesystem::path root;
// Set once in main before the loop runs; the job threads that read it start later, so they need no
// lock.
velto::shell::Window* window = nullptr;

// The checks run in callbacks inside the GTK loop and on worker threads, where no status can be
// returned to main, so they end the process here. _exit runs no static destructors or exit
// handlers, which could otherwise pull globals such as the channel from under a thread still using
// them.
[[noreturn]] void finish(int status, const char* message) {
    std::fprintf(status ? stderr : stdout, "shell: %s\n", message);
    // _exit does not flush stdio, so without this the message could be lost when output goes to a
    // pipe.
    std::fflush(nullptr);
    // With an error code remove_all reports failure instead of throwing, so a leftover directory
    // does not change the test's result.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    _exit(status);
}

// Runs a page script and hands its value (as text) to `next` on the main thread.
void page(const char* body, void (*next)(std::string)) {
    // The body runs as the body of an async function, so scripts may use await and return. Length
    // -1 means the text ends at its NUL, and the null world name picks the page's own world, where
    // the scripts find window.__VELTO_SHELL__.
    webkit_web_view_call_async_javascript_function(
        window->web_view(), body, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            // A script that throws or whose promise is rejected gives no value; that ends the test
            // with WebKit's message.
            if (!value) finish(1, error ? error->message : "page script failed");
            char* text = jsc_value_to_string(value);
            std::string out = text ? text : "";
            g_free(text);
            g_object_unref(value);
            // The user data has room for one pointer, so `next` is a plain function without
            // captures. That is why the channel and the window are globals.
            reinterpret_cast<void (*)(std::string)>(data)(out);
        },
        reinterpret_cast<gpointer>(next));
}

// Assigned in send_all on the main thread before the sender thread starts, then used by that
// thread and by the reload handler in check_order.
std::shared_ptr<velto::Channel> channel;
std::atomic<bool> stale_send_failed{false};

// Last link of the chain: any verdict but "ok" ends the test with the page's own words. The load
// handler is connected only now, so the first page load cannot trigger it.
void check_order(std::string verdict) {
    if (verdict != "ok") finish(1, ("page saw: " + verdict).c_str());
    // A reload starts: the channel of the old page is gone.
    g_signal_connect(
        window->web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
            if (event != WEBKIT_LOAD_STARTED) return;
            // The send is tried inside the handler for the start of the load, so the old channel
            // must already refuse by the time this signal arrives here.
            if (channel->send("1")) finish(1, "a send after the page load started succeeded");
            finish(0,
                   "dialogs answered; navigation and permissions refused; 10000 messages in order; stale send refused");
        }),
        nullptr);
    // This only asks for the reload; the result comes through the handler above, which holds the
    // one call that ends the test with status 0.
    webkit_web_view_reload(window->web_view());
}

// Each check starts the next from its callback, and two of them are called above their
// definitions: check_policy_verdict goes on to check_page_limits, and check_policy to
// check_channels.
void check_channels();
void check_page_limits();

// Takes the channel number that check_channels read from the page's handle. It arrives as text
// because `page` hands over text.
void send_all(std::string id_text) {
    std::int64_t id = std::stoll(id_text);
    channel = window->app().host->channel(id);
    if (!channel) finish(1, "the shell does not know the page's channel");
    // Nobody joins this thread: the page's own count tells when all messages have come. Sending
    // from here leaves the main thread free to run the loop meanwhile.
    std::thread([] {
        // Each message is a bare number, "0" to "9999", which is valid JSON; the page can
        // therefore compare what it received with its loop counter using strict equality.
        for (int i = 0; i < COUNT; ++i)
            if (!channel->send(std::to_string(i))) finish(1, "a send failed while the page was there");
    }).detach();
    // Starts while messages are still arriving. The script looks at the length every 10 ms for at
    // most 60 seconds and checks the order once all are there, so a lost message shows as "only
    // 9999" and a swapped one by its index.
    page(R"JS(
        const deadline = Date.now() + 60000;
        while (window.__got.length < 10000 && Date.now() < deadline) await new Promise(r => setTimeout(r, 10));
        if (window.__got.length !== 10000) return "only " + window.__got.length;
        for (let i = 0; i < 10000; i++) if (window.__got[i] !== i) return "message " + i + " was " + window.__got[i];
        return "ok";
    )JS",
         check_order);
}

// ---- dialogs ----

// The visible toplevel of type T (other than the main window), or null.
template <class Check>
GtkWidget* find_toplevel(Check check) {
    // The caller owns the list but not the widgets in it, so only the list is freed below.
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    // `check` is asked about visible widgets only, and of several matches the last in the list
    // wins. Callers therefore keep one dialog of a kind open at a time.
    for (GList* l = all; l; l = l->next)
        if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && check(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found;
}

// Polls the main loop until `act` says it is done (returns true), then runs `next`.
void poll(std::function<bool()> act, std::function<void()> next) {
    // The timer outlives this call, so both functions move to the heap; the tick that succeeds
    // frees them.
    auto* state = new std::pair<std::function<bool()>, std::function<void()>>(std::move(act), std::move(next));
    // A tick every 50 ms on the main loop lets GTK draw the dialog and serve job threads between
    // tries. There is no limit here; the 120-second timer in main ends a poll that never succeeds.
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<std::pair<std::function<bool()>, std::function<void()>>*>(data);
            if (!s->first()) return G_SOURCE_CONTINUE;
            // `next` is moved out before the state is deleted, because it lives in that state and
            // must still run afterwards, often to start another poll.
            auto next = std::move(s->second);
            delete s;
            next();
            return G_SOURCE_REMOVE;
        },
        state);
}

// A dialog without a button for this response gives an empty text, which matches no expected
// label.
std::string button_label(GtkWidget* dialog, int response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    return button ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

// A confirmation asked from a job thread: the message dialog, titled with the product name, with
// the two buttons; `response` answers it and `expected` is what the job must get.
void check_confirm(int response, bool expected, std::function<void()> next) {
    // launch::async gives confirm a thread of its own, so its wait does not block the loop that
    // must show the dialog. std::function needs copyable captures and a future can only be moved,
    // hence the shared pointer.
    auto answer = std::make_shared<std::future<bool>>(std::async(std::launch::async, [] {
        return window->app().host->confirm("已有同名文件，是否用当前正文覆盖？", "覆盖", "取消");
    }));
    poll(
        [response] {
            GtkWidget* dialog = find_toplevel([](GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w); });
            // The job thread may not have got its dialog up yet; false means look again at the
            // next tick.
            if (!dialog) return false;
            if (std::string(gtk_window_get_title(GTK_WINDOW(dialog))) != "Velto") finish(1, "dialog not titled Velto");
            if (button_label(dialog, GTK_RESPONSE_ACCEPT) != "覆盖" ||
                button_label(dialog, GTK_RESPONSE_CANCEL) != "取消")
                finish(1, "dialog buttons are not the two asked for");
            // Answered only after title and buttons were checked, since the dialog may be gone
            // once it has its response.
            gtk_dialog_response(GTK_DIALOG(dialog), response);
            return true;
        },
        [answer, expected, next] {
            // A wait of zero seconds only looks at the future. Blocking in get() here would stop
            // the main loop, which the job may still need before it can return.
            poll([answer] { return answer->wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                 [answer, expected, next] {
                     // The future is ready, so get() returns at once. It may be called only once,
                     // which holds because the poll runs this function a single time.
                     if (answer->get() != expected) finish(1, "confirm answered the wrong way");
                     next();
                 });
        });
}

// An open dialog: its filter takes "Talk.WAV" but not a text file, and the chosen path comes back.
void check_open(std::function<void()> next) {
    auto wav = root / "Talk.WAV";
    // The unnamed stream closes at the end of this statement, so the file is on disk before the
    // dialog is asked to choose it.
    std::ofstream(wav) << "RIFF";
    auto answer =
        std::make_shared<std::future<std::optional<std::filesystem::path>>>(std::async(std::launch::async, [] {
            return window->app().host->open_file("导入音频",
                                                 velto::FileFilter{"音频", {"m4a", "mp3", "ogg", "opus", "wav"}});
        }));
    // Splits the poll into two phases: the first tick that finds the dialog checks the filter and
    // picks the file, later ticks wait for the choice to show. It is shared because the lambda's
    // own copies are const.
    auto asked = std::make_shared<bool>(false);
    poll(
        [wav, asked] {
            GtkWidget* dialog = find_toplevel([](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
            if (!dialog) return false;
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
            if (!*asked) {
                GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
                if (!filter) finish(1, "the open dialog has no filter");
                auto takes = [filter](const char* name) {
                    // `contains` tells GTK which fields are filled in. Only the display name is
                    // given, so the filter has to decide by name alone.
                    GtkFileFilterInfo info{};
                    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
                    info.display_name = name;
                    return gtk_file_filter_filter(filter, &info);
                };
                // The filter was given lower-case extensions: "Talk.WAV" and "x.Mp3" must pass
                // through "wav" and "mp3", while "txt" is not in the list.
                if (!takes("Talk.WAV") || !takes("x.Mp3") || takes("notes.txt"))
                    finish(1, "the filter ignores letter case badly");
                // The chooser loads the folder asynchronously, so the selection may not be there
                // yet. Accepting in this same tick could return no file, hence the false below.
                gtk_file_chooser_set_filename(chooser, wav.c_str());
                *asked = true;
                return false;
            }
            // The chooser returns a newly allocated string, or null while nothing is selected; the
            // null is tested before the comparison and g_free accepts it.
            char* chosen = gtk_file_chooser_get_filename(chooser);
            bool ready = chosen && wav == chosen;
            g_free(chosen);
            if (ready) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
            return ready;
        },
        [answer, wav, next] {
            poll([answer] { return answer->wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                 [answer, wav, next] {
                     auto path = answer->get();
                     // An empty optional would mean the dialog counted as cancelled, which is as
                     // wrong here as another path.
                     if (!path || *path != wav) finish(1, "open_file did not answer the chosen file");
                     next();
                 });
        });
}

// A save dialog: the suggested name, no overwrite question of its own (the job asks), the path back.
void check_save(std::function<void()> next) {
    // Nothing creates this file: save_file only has to answer the path.
    auto target = root / "Velto.md";
    auto answer =
        std::make_shared<std::future<std::optional<std::filesystem::path>>>(std::async(std::launch::async, [] {
            return window->app().host->save_file("导出文章", "Velto.md", velto::FileFilter{"Markdown", {"md"}});
        }));
    // Same two phases as in check_open: check the dialog and change its folder once, then wait
    // until the chooser reports the new path.
    auto moved = std::make_shared<bool>(false);
    poll(
        [target, moved] {
            GtkWidget* dialog = find_toplevel([](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
            if (!dialog) return false;
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
            if (!*moved) {
                // The typed name, without a folder; it is a string of our own to free.
                char* name = gtk_file_chooser_get_current_name(chooser);
                bool suggested = name && std::string(name) == "Velto.md";
                g_free(name);
                if (!suggested) finish(1, "the save dialog does not suggest the name");
                if (gtk_file_chooser_get_do_overwrite_confirmation(chooser))
                    finish(1, "the save dialog asks about overwriting itself");
                // The chooser joins its current folder and the suggested name, so moving it to
                // `root` should give root/Velto.md, the target. The name field itself is left
                // alone.
                gtk_file_chooser_set_current_folder(chooser, root.c_str());
                *moved = true;
                return false;
            }
            // Until the folder change has taken effect this may be null or name another folder, so
            // the accept waits for the exact target.
            char* chosen = gtk_file_chooser_get_filename(chooser);
            bool ready = chosen && target == chosen;
            g_free(chosen);
            if (ready) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
            return ready;
        },
        [answer, target, next] {
            poll([answer] { return answer->wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                 [answer, target, next] {
                     auto path = answer->get();
                     if (!path || *path != target) finish(1, "save_file did not answer the chosen path");
                     next();
                 });
        });
}

// Chains the four dialog checks through their `next` functions. Each starts only after the job
// before it has its answer, so find_toplevel does not meet two of these dialogs at once.
void check_dialogs(std::function<void()> next) {
    // Asked on the main thread, a dialog would wait for itself: the fallback answer comes at once.
    if (window->app().host->confirm("x", "a", "b")) finish(1, "confirm on the main thread did not refuse");
    check_confirm(GTK_RESPONSE_ACCEPT, true, [next] {
        // The delete event is the response a dialog gets when its window is closed, not one of its
        // buttons; the job must take it as a refusal.
        check_confirm(GTK_RESPONSE_DELETE_EVENT, false, [next] { check_open([next] { check_save(next); }); });
    });
}

// The page may not leave velto://app/ and gets no permission.
void check_policy(std::string seen) {
    if (seen != "velto://app/index.html denied") finish(1, ("policy: the page saw " + seen).c_str());
    check_channels();
}

// The response header's policy is enforced in the real view: no eval, no inline script, no request
// or image from another origin, each reported as a violation of its directive; data: images load.
void check_policy_verdict(std::string seen) {
    const std::string expected =
        "eval-refused inline-blocked fetch-refused data-image-loaded connect-src,img-src,script-src";
    if (seen != expected) finish(1, ("security policy: the page saw " + seen).c_str());
    check_page_limits();
}

void check_security_policy() {
    // The listener is added before the first forbidden step, so no violation is missed. A fetch to
    // a port where nothing listens fails anyway; connect-src in the list is what shows that the
    // policy stopped it. Cutting "-elem" lets script-src-elem and script-src count as one
    // directive. The wait ends at three directives or after 500 tries of 10 ms, about 5 seconds.
    page(R"JS(
        const seen = new Set();
        document.addEventListener("securitypolicyviolation", (e) => seen.add(e.effectiveDirective.replace(/-elem$/, "")));
        let evaluated = "eval-ran";
        try { eval("1"); } catch (e) { evaluated = e instanceof EvalError ? "eval-refused" : "eval-threw"; }
        const inline = document.createElement("script");
        inline.textContent = "window.__inlineRan = true;";
        document.head.append(inline);
        let fetched = "fetch-answered";
        try { await fetch("http://127.0.0.1:9/"); } catch (e) { fetched = "fetch-refused"; }
        const load = (src) => new Promise((resolve) => {
            const img = new Image();
            img.onload = () => resolve("loaded");
            img.onerror = () => resolve("failed");
            img.src = src;
        });
        const data = await load("data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==");
        await load("http://127.0.0.1:9/x.gif");
        // Violations are reported as events of their own: wait for them, not for a time.
        for (let i = 0; i < 500 && seen.size < 3; ++i) await new Promise((r) => setTimeout(r, 10));
        return [evaluated, window.__inlineRan ? "inline-ran" : "inline-blocked", fetched, "data-image-" + data,
                [...seen].sort().join(",")].join(" ");
    )JS",
         check_policy_verdict);
}

void check_page_limits() {
    // Setting location.href only begins a navigation, so the script gives it half a second before
    // reading the address back. Had the page left, this script would be lost with it or report
    // another address.
    page(R"JS(
        location.href = "https://example.invalid/";
        await new Promise((r) => setTimeout(r, 500));
        const permission = await Notification.requestPermission();
        return location.href + " " + permission;
    )JS",
         check_policy);
}

void check_channels() {
    // The handle reaches the shell inside a command's arguments (an extra key).
    page(R"JS(
        window.__got = [];
        const handle = window.__VELTO_SHELL__.channel((m) => window.__got.push(m)).handle;
        await window.__VELTO_SHELL__.invoke("cancel_audio", { progress: handle });
        return String(handle.__channel);
    )JS",
         send_all);
}

// ---- the page's context menu ----

constexpr auto SEP = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;  // a separator in the rows below

// Turns a menu into text for comparing and printing: stock action numbers, with "|" for a
// separator. Two items with a separator between them read as "N | M"; an empty menu gives an empty
// string.
std::string names(WebKitContextMenu* menu) {
    std::string out;
    // The list belongs to the menu, so it is not freed here.
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
        if (!out.empty()) out += " ";
        out += webkit_context_menu_item_is_separator(item)
                   ? "|"
                   : std::to_string(webkit_context_menu_item_get_stock_action(item));
    }
    return out;
}

// The caller owns the returned menu and unrefs it; the appended items belong to the menu.
WebKitContextMenu* menu_of(const std::vector<WebKitContextMenuAction>& actions) {
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (auto action : actions)
        webkit_context_menu_append(menu, action == SEP ? webkit_context_menu_item_new_separator()
                                                       : webkit_context_menu_item_new_from_stock_action(action));
    return menu;
}

void check_page_menu() {
    using A = WebKitContextMenuAction;
    // `offered` is the menu before trimming and `kept` what must be left, in order. An empty
    // `kept` also means that no menu may be shown at all.
    struct Case {
        const char* place;
        std::vector<A> offered, kept;
    };
    // Dropping an item can leave separators side by side or at an end. In the row with doubled
    // separators, taking out RELOAD leaves three in a row, which must become one, and those at
    // both ends go: eight entries shrink to three. For links and images even the copy actions are
    // dropped.
    const Case cases[] = {
        {"the page's background",
         {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
          WEBKIT_CONTEXT_MENU_ACTION_RELOAD, SEP, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
         {}},
        {"selected text of the page",
         {WEBKIT_CONTEXT_MENU_ACTION_COPY, SEP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, SEP,
          WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
         {WEBKIT_CONTEXT_MENU_ACTION_COPY}},
        {"a text field",
         {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
          WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, WEBKIT_CONTEXT_MENU_ACTION_DELETE, SEP,
          WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, SEP, WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
          WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, WEBKIT_CONTEXT_MENU_ACTION_UNICODE, SEP,
          WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
         {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
          WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, WEBKIT_CONTEXT_MENU_ACTION_DELETE, SEP,
          WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, SEP, WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
          WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, WEBKIT_CONTEXT_MENU_ACTION_UNICODE}},
        {"a misspelt word in a text field",
         {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, SEP,
          WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, SEP,
          WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE},
         {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, SEP,
          WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, SEP,
          WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE}},
        {"a word without guesses, separators at both ends and doubled",
         {SEP, WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND, SEP, SEP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, SEP,
          WEBKIT_CONTEXT_MENU_ACTION_COPY, SEP},
         {WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND, SEP, WEBKIT_CONTEXT_MENU_ACTION_COPY}},
        {"a link",
         {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
          WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD},
         {}},
        {"an image or media",
         {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
          WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, SEP, WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY,
          WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN, WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW},
         {}},
    };
    for (const Case& c : cases) {
        WebKitContextMenu* menu = menu_of(c.offered);
        WebKitContextMenu* expected = menu_of(c.kept);
        // Trims the menu in place and returns whether anything is left to show.
        const bool shown = velto::shell::trim_page_menu(menu);
        const std::string got = names(menu), want = names(expected);
        g_object_unref(menu);
        g_object_unref(expected);
        // Both results count: a menu trimmed correctly still fails if the function gives the wrong
        // answer about showing it.
        if (got != want || shown != !c.kept.empty()) {
            // Printed before finish, whose fixed message cannot say which row failed.
            std::fprintf(stderr, "shell: context menu of %s: kept [%s], shown %d; expected [%s]\n", c.place,
                         got.c_str(), shown, want.c_str());
            finish(1, "the page's context menu keeps the wrong items");
        }
    }
}

}  // namespace

int main() {
    // Unlike gtk_init, this returns false without a display instead of ending the process, so the
    // test can say what it needs.
    if (!gtk_init_check(nullptr, nullptr)) finish(1, "needs a display");
    check_page_menu();
    std::string pattern = (std::filesystem::temp_directory_path() / "velto-shell-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside the string's own buffer, so from here on `pattern` is the
    // name of the new directory.
    if (!mkdtemp(pattern.data())) finish(1, "mkdtemp failed");
    root = pattern;
    // Data and cache go under the temporary root, so the run does not touch a user's real files
    // and finish can delete them together.
    window = &velto::shell::open(root / "data", root / "cache");
    // Static because the signal handler can have no captures. It keeps later finished loads from
    // starting the chain of checks a second time.
    static bool started = false;
    g_signal_connect(window->web_view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_FINISHED || started) return;
                         started = true;
                         // The dialogs come first, then the security policy, the page limits and
                         // the channels. The channel check must be last, since its reload throws
                         // away the page the other scripts run in.
                         check_dialogs(check_security_policy);
                     }),
                     nullptr);
    // The only limit on the run as a whole: a dialog that never appears or a script that never
    // returns ends here as a failure.
    g_timeout_add_seconds(
        120, [](gpointer) -> gboolean { finish(1, "timed out"); }, nullptr);
    // All checks but the menu table run inside this loop and leave through finish, so coming back
    // from it is itself a failure.
    gtk_main();
    finish(1, "loop ended");
}
