/*
 * Gives the core its folders, native dialogs and page channels. The dialog methods are meant for
 * worker threads: ask() posts the GTK work to the main thread and blocks the caller on a future
 * until the response handler delivers the answer. On the main thread itself they return at once,
 * with no file or with false.
 */
#include "platform/shell_host.hpp"

#include <future>
#include <mutex>
#include <utility>

#include "platform/shell_support.hpp"

namespace velto::shell {
namespace {

namespace fs = std::filesystem;

void set_filter(GtkFileChooser* chooser, const FileFilter& filter) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    // GTK matches patterns case-sensitively; the files we accept are named in any case.
    for (const auto& extension : filter.extensions)
        gtk_file_filter_add_pattern(gtk_filter, file_pattern(extension).c_str());
    // The new filter is a floating object that the chooser adopts, so it is not released here.
    gtk_file_chooser_add_filter(chooser, gtk_filter);
    // Keeps the choice to files that have a local path, which is what chosen_file() returns.
    gtk_file_chooser_set_local_only(chooser, TRUE);
}

// The answer of the chooser: none when cancelled; an empty path when the choice is not a local file.
std::optional<fs::path> chosen_file(GtkFileChooser* chooser) {
    GFile* file = gtk_file_chooser_get_file(chooser);
    if (!file) return std::nullopt;
    char* path = g_file_get_path(file);
    g_object_unref(file);
    if (!path) return fs::path();
    fs::path out(path);
    g_free(path);
    return out;
}

// Shows a dialog on the main thread and waits for its answer; `fallback` when called on the
// main thread itself, which would wait for itself.
template <class T, class Start>
T ask(T fallback, Start start) {
    if (on_main_thread()) return fallback;
    // Shared because std::function needs copyable captures and a promise can only be moved.
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    post_main([start = std::move(start), promise]() mutable {
        // A promise takes one value and throws at a second; with the flag, a repeated answer does
        // nothing.
        auto once = std::make_shared<std::once_flag>();
        start(std::function<void(T)>(
            [promise, once](T value) { std::call_once(*once, [&] { promise->set_value(std::move(value)); }); }));
    });
    // Blocks until the dialog is answered. Were the callback dropped uncalled, the promise would
    // break and get() would throw.
    return answer.get();
}

// Takes over the caller's reference to `native`: the response handler releases it, after reading
// the chosen file and passing it on. A response other than accept gives an empty answer.
void show_chooser(GtkFileChooserNative* native, std::function<void(std::optional<fs::path>)> done) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    connect_response(native, [native, done = std::move(done)](int response) {
        std::optional<fs::path> chosen;
        if (response == GTK_RESPONSE_ACCEPT) chosen = chosen_file(GTK_FILE_CHOOSER(native));
        done(std::move(chosen));
        g_object_unref(native);
    });
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

// `hub` is kept by reference and must outlive this object. `parent` is only stored: Shell
// constructs its window after its host, so the window cannot be asked for yet.
ShellHost::ShellHost(fs::path data, fs::path cache, bridge::PageHub& hub, std::function<GtkWindow*()> parent)
    : data_(std::move(data)), cache_(std::move(cache)), hub_(hub), parent_(std::move(parent)) {}

// An empty path stands for an unknown folder and becomes an error. The path is handed out as it
// was given, without creating or checking the folder.
Result<fs::path> ShellHost::data_dir() {
    if (data_.empty()) return fail("无法读取应用数据目录。");
    return data_;
}

Result<fs::path> ShellHost::cache_dir() {
    if (cache_.empty()) return fail("无法读取本机缓存目录。");
    return cache_;
}

std::optional<fs::path> ShellHost::open_file(const std::string& title, const FileFilter& filter) {
    // The job owns copies of the arguments, and asks for the parent window only once it runs on
    // the main thread.
    return ask<std::optional<fs::path>>(std::nullopt, [this, title, filter](auto done) {
        GtkFileChooserNative* native =
            gtk_file_chooser_native_new(title.c_str(), parent_(), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        set_filter(GTK_FILE_CHOOSER(native), filter);
        show_chooser(native, std::move(done));
    });
}

std::optional<fs::path> ShellHost::save_file(const std::string& title, const std::string& suggested,
                                             const FileFilter& filter) {
    return ask<std::optional<fs::path>>(std::nullopt, [this, title, suggested, filter](auto done) {
        GtkFileChooserNative* native =
            gtk_file_chooser_native_new(title.c_str(), parent_(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
        set_filter(chooser, filter);
        // The job asks about an existing file itself.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
        // Only a name is proposed, without a folder; the user may change both.
        gtk_file_chooser_set_current_name(chooser, suggested.c_str());
        show_chooser(native, std::move(done));
    });
}

bool ShellHost::confirm(const std::string& message, const std::string& confirm_label, const std::string& cancel_label) {
    return ask<bool>(false, [this, message, confirm_label, cancel_label](auto done) {
        // The message goes in as an argument of "%s", so a percent sign in it is shown rather than
        // read as a format.
        GtkWidget* dialog =
            gtk_message_dialog_new(parent_(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                   GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), std::string(PRODUCT_NAME).c_str());
        gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
        // Enter therefore declines. Closing the dialog or pressing Escape gives a response other
        // than accept, which also counts as false.
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        connect_response(dialog, [dialog, done = std::move(done)](int response) {
            // Destroyed before the answer, so the dialog is already gone when the waiting thread
            // goes on.
            gtk_widget_destroy(dialog);
            done(response == GTK_RESPONSE_ACCEPT);
        });
        gtk_widget_show_all(dialog);
    });
}

std::shared_ptr<Channel> ShellHost::channel(std::int64_t id) { return hub_.channel(id); }

}  // namespace velto::shell
