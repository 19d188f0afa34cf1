#include "platform/shell.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "dispatch.hpp"
#include "host.hpp"
#include "lib.hpp"
#include "window.hpp"

extern "C" GResource* velto_web_get_resource(void);

namespace velto {
namespace {

namespace fs = std::filesystem;
using shell::shielded;

constexpr int START_FAILED = 101;
constexpr const char* MARK_RESOURCE = "/app/velto/Velto/mark.svg";  // icons/velto.gresource.xml
constexpr int ABOUT_MARK_SIZE = 96;

[[noreturn]] void refuse_start(const std::string& message) {
    std::string line = message + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
    _exit(START_FAILED);
}

[[noreturn]] void shell_failed(const std::string& description) { refuse_start("Velto 启动失败: " + description); }

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs a task on the main thread, in posting order; at once when already there.
void post_main(std::function<void()> task) {
    if (on_main_thread()) {
        task();
        return;
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            shielded([&] { (*static_cast<std::function<void()>*>(data))(); });
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Connects a std::function to a signal; it lives as long as the connection.
template <class Signature>
void connect(gpointer instance, const char* signal, GCallback trampoline, std::function<Signature> handler) {
    g_signal_connect_data(
        instance, signal, trampoline, new std::function<Signature>(std::move(handler)),
        [](gpointer data, GClosure*) { delete static_cast<std::function<Signature>*>(data); }, GConnectFlags(0));
}

void connect_response(gpointer dialog, std::function<void(int)> handler) {
    connect<void(int)>(dialog, "response", G_CALLBACK(+[](gpointer, gint response, gpointer data) {
                           shielded([&] { (*static_cast<std::function<void(int)>*>(data))(response); });
                       }),
                       std::move(handler));
}

// What the configuration thread builds: the window values, the policy and the page's files.
struct ShellConfig {
    WindowConfig window;
    std::string csp;
    GResource* files = nullptr;
};

ShellConfig build_config() {
    ShellConfig config{.window = main_window(), .csp = std::string(CONTENT_SECURITY_POLICY), .files = velto_web_get_resource()};
    if (!config.files) throw std::runtime_error("no embedded page");
    auto page = asset_for("/" + config.window.page);
    if (!page || !g_resource_get_info(config.files, page->resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr,
                                      nullptr, nullptr))
        throw std::runtime_error("no embedded page");
    return config;
}

ShellConfig build_config_on_big_stack() {
    struct Job {
        std::optional<ShellConfig> config;
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8u << 20);
    pthread_t thread;
    int error = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            pthread_setname_np(pthread_self(), "velto-config");
            try {
                static_cast<Job*>(data)->config = build_config();
            } catch (...) {
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) refuse_start(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    pthread_join(thread, nullptr);
    if (!job.config) refuse_start("Velto 启动失败: 生成的窗口配置在创建时出错。");
    return std::move(*job.config);
}

// GTK's accelerator form of "Ctrl+Shift+Z".
std::string gtk_accelerator(std::string_view text) {
    std::string out;
    while (true) {
        auto plus = text.find('+');
        if (plus == std::string_view::npos) break;
        auto modifier = text.substr(0, plus);
        if (modifier == "Ctrl") out += "<Control>";
        else if (modifier == "Shift") out += "<Shift>";
        else if (modifier == "Alt") out += "<Alt>";
        text.remove_prefix(plus + 1);
    }
    for (char c : text) out += static_cast<char>(g_ascii_tolower(c));
    return out;
}

// The platform's own title of a standard item (GTK's translations, so they follow the locale).
std::string standard_title(StandardItem item) {
    auto stock = [](const char* label) { return std::string(g_dpgettext2("gtk30", "Stock label", label)); };
    switch (item) {
        case StandardItem::About: return stock("_About");
        case StandardItem::Undo: return stock("_Undo");
        case StandardItem::Redo: return stock("_Redo");
        case StandardItem::Cut: return stock("Cu_t");
        case StandardItem::Copy: return stock("_Copy");
        case StandardItem::Paste: return stock("_Paste");
        case StandardItem::SelectAll: return stock("Select _All");
        case StandardItem::Minimize: return g_dgettext("gtk30", "Minimize");
        case StandardItem::Zoom: return g_dgettext("gtk30", "Maximize");
        case StandardItem::CloseWindow: return stock("_Close");
    }
    return {};
}

const char* standard_accelerator(StandardItem item) {
    switch (item) {
        case StandardItem::Undo: return "<Control>z";
        case StandardItem::Redo: return "<Control><Shift>z";
        case StandardItem::Cut: return "<Control>x";
        case StandardItem::Copy: return "<Control>c";
        case StandardItem::Paste: return "<Control>v";
        case StandardItem::SelectAll: return "<Control>a";
        case StandardItem::Minimize: return "<Control>m";
        case StandardItem::CloseWindow: return "<Control>w";
        default: return nullptr;
    }
}

void set_filter(GtkFileChooser* chooser, const FileFilter& filter) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    // GTK matches patterns case-sensitively; the files we accept are named in any case.
    for (const auto& extension : filter.extensions) gtk_file_filter_add_pattern(gtk_filter, file_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, gtk_filter);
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

// A reply of WebKit held until the core answers; released on the main thread only.
struct HeldReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    HeldReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    HeldReply(const HeldReply&) = delete;
    HeldReply& operator=(const HeldReply&) = delete;
    ~HeldReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    void answer(const std::string& text) const {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

class Shell final : public Host, public Windows, public shell::Window {
public:
    Shell(ShellConfig config, fs::path data, fs::path cache)
        : config_(std::move(config)),
          data_(std::move(data)),
          cache_(std::move(cache)),
          hub_(post_main, [this](std::string batch) { deliver(std::move(batch)); }) {
        app_.host = this;
    }

    // Once, before the loop runs; a menu that cannot be built ends start-up.
    void build_menus() {
        auto menu = build_menu(app_);
        if (!menu) shell_failed(menu.error());
        menu_ = std::move(*menu);
    }

    // The loop has started: the setup hook, then the window.
    void start() {
        follow_desktop_theme();
        // The window first, then the setup hook: the window shows while the store opens. No
        // command or page-load event can come in between, both arrive through the event loop.
        open_window();
        gdk_display_flush(gdk_display_get_default());
        if (auto ready = setup(app_); !ready) shell_failed(ready.error());
    }

    App& app() override { return app_; }
    _WebKitWebView* web_view() override { return view_; }

    // ---- Host ----
    Result<fs::path> data_dir() override {
        if (data_.empty()) return fail("无法读取应用数据目录。");
        return data_;
    }
    Result<fs::path> cache_dir() override {
        if (cache_.empty()) return fail("无法读取本机缓存目录。");
        return cache_;
    }

    std::optional<fs::path> open_file(const std::string& title, const FileFilter& filter) override {
        return ask<std::optional<fs::path>>(std::nullopt, [this, title, filter](auto done) {
            GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), parent(), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
            set_filter(GTK_FILE_CHOOSER(native), filter);
            show_chooser(native, std::move(done));
        });
    }

    std::optional<fs::path> save_file(const std::string& title, const std::string& suggested, const FileFilter& filter) override {
        return ask<std::optional<fs::path>>(std::nullopt, [this, title, suggested, filter](auto done) {
            GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), parent(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
            set_filter(chooser, filter);
            // The job asks about an existing file itself.
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
            gtk_file_chooser_set_current_name(chooser, suggested.c_str());
            show_chooser(native, std::move(done));
        });
    }

    bool confirm(const std::string& message, const std::string& confirm_label, const std::string& cancel_label) override {
        return ask<bool>(false, [this, message, confirm_label, cancel_label](auto done) {
            GtkWidget* dialog = gtk_message_dialog_new(parent(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                       GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message.c_str());
            gtk_window_set_title(GTK_WINDOW(dialog), std::string(PRODUCT_NAME).c_str());
            gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
            gtk_dialog_add_button(GTK_DIALOG(dialog), confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
            gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            connect_response(dialog, [dialog, done = std::move(done)](int response) {
                gtk_widget_destroy(dialog);
                done(response == GTK_RESPONSE_ACCEPT);
            });
            gtk_widget_show_all(dialog);
        });
    }

    std::shared_ptr<Channel> channel(std::int64_t id) override { return hub_.channel(id); }

    // ---- Windows ----
    bool request_close(std::string_view label) override {
        if (label != config_.window.label || !window_) return false;
        ask_page_to_close();
        return true;
    }

private:
    App app_;
    ShellConfig config_;
    MenuBar menu_;
    fs::path data_, cache_;
    bridge::PageHub hub_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::optional<std::chrono::steady_clock::time_point> last_crash_;

    GtkWindow* parent() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

    // Shows a dialog on the main thread and waits for its answer; `fallback` when called on the
    // main thread itself, which would wait for itself.
    template <class T, class Start>
    T ask(T fallback, Start start) {
        if (on_main_thread()) return fallback;
        auto promise = std::make_shared<std::promise<T>>();
        auto answer = promise->get_future();
        post_main([start = std::move(start), promise]() mutable {
            auto once = std::make_shared<std::once_flag>();
            start(std::function<void(T)>([promise, once](T value) {
                std::call_once(*once, [&] { promise->set_value(std::move(value)); });
            }));
        });
        return answer.get();
    }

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

    // ---- window ----

    // WebKit shows GTK's dark preference to the page as prefers-color-scheme. Without a
    // preference of the desktop, GTK's own setting stands.
    static void follow_desktop_theme() {
        GtkSettings* settings = gtk_settings_get_default();
        if (!settings) return;
        gboolean own = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &own, nullptr);
        shell::follow_color_scheme([settings, own](shell::ColorScheme scheme) {
            gboolean dark = scheme == shell::ColorScheme::Dark || (scheme == shell::ColorScheme::Default && own);
            // Setting the property reloads the theme even to the value it has: at start-up that
            // would come between the map and the first draw.
            gboolean now = FALSE;
            g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
            if (!now != !dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
        });
    }

    void open_window() {
        const WindowConfig& cfg = config_.window;
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        window_ = window;
        gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
        GtkAccelGroup* accelerators = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(window), accelerators);

        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        GtkWidget* bar = build_menu_bar(accelerators);
        gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);

        view_ = create_view();
        GtkWidget* view = GTK_WIDGET(view_);
        gtk_widget_set_size_request(view, cfg.min_width, cfg.min_height);
        gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);

        // The sizes are the web view's; the menu bar comes on top.
        gtk_widget_show_all(box);
        int bar_min = 0, bar_natural = 0;
        gtk_widget_get_preferred_height(bar, &bar_min, &bar_natural);
        gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height + bar_natural);

        connect<gboolean()>(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                                return shielded(gboolean(TRUE), [&] { return (*static_cast<std::function<gboolean()>*>(data))(); });
                            }),
                            [this] {
                                ask_page_to_close();
                                return TRUE;
                            });
        connect<void()>(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                            shielded([&] { (*static_cast<std::function<void()>*>(data))(); });
                        }),
                        [this] {
                            hub_.closed();
                            // No window is left. Threads of jobs and recordings may still run;
                            // nothing of ours runs at exit.
                            _exit(0);
                        });

        std::string page = std::string(PAGE_ORIGIN) + cfg.page;
        webkit_web_view_load_uri(view_, page.c_str());
        gtk_widget_show_all(window);
    }

    GtkWidget* build_menu_bar(GtkAccelGroup* accelerators) {
        GtkWidget* bar = gtk_menu_bar_new();
        for (const Submenu& submenu : menu_) {
            GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
            GtkWidget* menu = gtk_menu_new();
            gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
            for (const MenuItem& item : submenu.items) {
                if (item.kind == MenuItem::Kind::Separator) {
                    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
                    continue;
                }
                bool custom = item.kind == MenuItem::Kind::Custom;
                GtkWidget* entry = custom ? gtk_menu_item_new_with_label(item.text.c_str())
                                          : gtk_menu_item_new_with_mnemonic(standard_title(item.standard).c_str());
                std::string accelerator = custom ? gtk_accelerator(item.accelerator)
                                                 : std::string(standard_accelerator(item.standard) ? standard_accelerator(item.standard) : "");
                guint key = 0;
                GdkModifierType modifiers{};
                if (!accelerator.empty()) gtk_accelerator_parse(accelerator.c_str(), &key, &modifiers);
                if (key != 0) gtk_widget_add_accelerator(entry, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
                std::function<void()> activate;
                if (custom)
                    activate = [this, id = item.id] { on_menu_event(app_, *this, MenuEvent{id}); };
                else
                    activate = [this, standard = item.standard] { run_standard(standard); };
                connect<void()>(entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                    shielded([&] { (*static_cast<std::function<void()>*>(data))(); });
                                }),
                                std::move(activate));
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
            }
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
            gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
        }
        return bar;
    }

    void run_standard(StandardItem item) {
        if (!window_) return;
        switch (item) {
            case StandardItem::About: show_about(); break;
            case StandardItem::Undo: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_UNDO); break;
            case StandardItem::Redo: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_REDO); break;
            case StandardItem::Cut: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_CUT); break;
            case StandardItem::Copy: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_COPY); break;
            case StandardItem::Paste: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_PASTE); break;
            case StandardItem::SelectAll: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
            case StandardItem::Minimize: gtk_window_iconify(GTK_WINDOW(window_)); break;
            case StandardItem::Zoom:
                if (gtk_window_is_maximized(GTK_WINDOW(window_))) gtk_window_unmaximize(GTK_WINDOW(window_));
                else gtk_window_maximize(GTK_WINDOW(window_));
                break;
            case StandardItem::CloseWindow: request_close(config_.window.label); break;
        }
    }

    // The mark comes from the program's own embedded files, so it shows also when the program
    // is not installed (the icon theme knows it only then).
    void show_about() {
        GdkPixbuf* mark = gdk_pixbuf_new_from_resource_at_scale(MARK_RESOURCE, ABOUT_MARK_SIZE, ABOUT_MARK_SIZE, TRUE, nullptr);
        const std::string name(PRODUCT_NAME), version(PRODUCT_VERSION), id(APP_ID);
        if (mark)
            gtk_show_about_dialog(GTK_WINDOW(window_), "program-name", name.c_str(), "version", version.c_str(), "title",
                                  name.c_str(), "logo", mark, nullptr);
        else
            gtk_show_about_dialog(GTK_WINDOW(window_), "program-name", name.c_str(), "version", version.c_str(), "title",
                                  name.c_str(), "logo-icon-name", id.c_str(), nullptr);
        if (mark) g_object_unref(mark);
    }

    // The page decides; a page without a close listener (not started, crashed, or one that
    // never listens) cannot, so the window closes.
    void ask_page_to_close() {
        if (!view_) return;
        static constexpr const char* body =
            "const hooks = window.__VELTO_SHELL_HOOKS__; return hooks ? hooks.closeRequested() : false;";
        webkit_web_view_call_async_javascript_function(
            view_, body, -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) noexcept {
                auto* self = static_cast<Shell*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                bool handled = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
                if (value) g_object_unref(value);
                if (error) g_error_free(error);
                if (!handled && self->window_) gtk_widget_destroy(self->window_);
            },
            this);
    }

    void deliver(std::string batch) {
        if (!view_) return;
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert(&arguments, "batch", "s", batch.c_str());
        webkit_web_view_call_async_javascript_function(
            view_, "const hooks = window.__VELTO_SHELL_HOOKS__; if (hooks) hooks.deliver(batch);", -1,
            g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    WebKitWebView* create_view() {
        WebKitWebContext* context = webkit_web_context_new_ephemeral();
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        webkit_web_context_register_uri_scheme(
            context, "velto",
            +[](WebKitURISchemeRequest* request, gpointer data) {
                if (!shielded(false, [&] {
                        static_cast<Shell*>(data)->serve(request);
                        return true;
                    })) {
                    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "not served");
                    webkit_uri_scheme_request_finish_error(request, error);
                    g_error_free(error);
                }
            },
            this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, "velto");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "velto");

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        WebKitUserScript* script = webkit_user_script_new(shell::PAGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "velto", nullptr);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "veltoWindow", nullptr);
        g_signal_connect(content, "script-message-with-reply-received::velto",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                        gpointer data) -> gboolean {
                             shielded([&] { static_cast<Shell*>(data)->on_call(message, reply); });
                             return TRUE;
                         }),
                         this);
        g_signal_connect(content, "script-message-with-reply-received::veltoWindow",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                        gpointer data) -> gboolean {
                             shielded([&] { static_cast<Shell*>(data)->on_window_message(message, reply); });
                             return TRUE;
                         }),
                         this);

        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                                  content, nullptr));
        g_object_unref(content);
        g_object_unref(context);

        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             shielded([&] { static_cast<Shell*>(data)->on_load(event); });
                         }),
                         this);
        g_signal_connect(view, "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                             shielded([&] { static_cast<Shell*>(data)->on_crash(reason); });
                         }),
                         this);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&Shell::decide_policy), nullptr);
        g_signal_connect(view, "permission-request", G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) noexcept -> gboolean {
                             webkit_permission_request_deny(request);
                             return TRUE;
                         }),
                         nullptr);
        g_signal_connect(view, "context-menu",
                         G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
                             // TRUE: nothing is left, so no menu is shown.
                             return shielded(gboolean(TRUE), [&] { return gboolean(!shell::trim_page_menu(menu)); });
                         }),
                         nullptr);
        return view;
    }

    void on_load(WebKitLoadEvent event) {
        if (event == WEBKIT_LOAD_STARTED) {
            // Before anything else: sends and replies of the previous page now fail.
            hub_.page_started();
            on_page_load(app_, PageLoad::Started);
        } else if (event == WEBKIT_LOAD_FINISHED) {
            on_page_load(app_, PageLoad::Finished);
        }
    }

    // The page's process died: like a reload, once; a page that keeps crashing stays blank
    // rather than spinning.
    void on_crash(WebKitWebProcessTerminationReason reason) {
        hub_.page_started();
        on_page_load(app_, PageLoad::Started);
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        auto now = std::chrono::steady_clock::now();
        bool again = last_crash_ && now - *last_crash_ < std::chrono::seconds(10);
        last_crash_ = now;
        if (!again) webkit_web_view_reload(view_);
    }

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) noexcept {
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                WebKitNavigationAction* action =
                    webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                if (uri && std::string_view(uri).starts_with(PAGE_ORIGIN)) webkit_policy_decision_use(decision);
                else webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                webkit_policy_decision_ignore(decision);
                return TRUE;
            case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
                // Only our own files are shown; nothing is downloaded.
                if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
                    webkit_policy_decision_use(decision);
                else
                    webkit_policy_decision_ignore(decision);
                return TRUE;
            default: return FALSE;
        }
    }

    // ---- velto://app/ ----

    void serve(WebKitURISchemeRequest* request) {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::optional<Asset> asset;
        if (uri && (std::string_view(uri).starts_with(PAGE_ORIGIN) || std::string_view(uri) == "velto://app"))
            asset = asset_for(webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "");
        GBytes* bytes = asset ? g_resource_lookup_data(config_.files, asset->resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)
                              : nullptr;
        GInputStream* stream = bytes ? g_memory_input_stream_new_from_bytes(bytes) : g_memory_input_stream_new();
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, bytes ? gint64(g_bytes_get_size(bytes)) : 0);
        const char* type = bytes ? asset->content_type.c_str() : "text/plain";
        webkit_uri_scheme_response_set_status(response, bytes ? 200 : 404, bytes ? "OK" : "Not Found");
        webkit_uri_scheme_response_set_content_type(response, type);
        // These headers replace the response's whole set, its type included: without the type,
        // "nosniff" makes WebKit refuse the style sheet and the script.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_set_content_type(headers, type, nullptr);
        soup_message_headers_append(headers, "Content-Security-Policy", config_.csp.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        if (bytes) g_bytes_unref(bytes);
    }

    // ---- bridge ----

    void on_call(JSCValue* message, WebKitScriptMessageReply* reply) {
        auto held = std::make_shared<HeldReply>(reply, jsc_value_get_context(message));
        std::function<void(std::string)> answer = [held](std::string text) { held->answer(text); };
        if (!jsc_value_is_string(message)) {
            answer(bridge::envelope(fail("无法识别的调用。")));
            return;
        }
        char* raw = jsc_value_to_string(message);
        auto call = bridge::parse_call(raw ? raw : "");
        g_free(raw);
        if (!call) {
            answer(bridge::envelope(fail(call.error())));
            return;
        }
        hub_.bind_channels(call->channels);
        Reply respond = hub_.reply(std::move(answer));
        bool handled = true;
        try {
            handled = dispatch(app_, call->name, call->args, respond);
        } catch (...) {
            // Never through GTK's frames; the dropped slot answers that the work was interrupted.
        }
        if (!handled) respond(fail(unknown_command(call->name)));
    }

    void on_window_message(JSCValue* message, WebKitScriptMessageReply* reply) {
        HeldReply held(reply, jsc_value_get_context(message));
        char* raw = jsc_value_to_string(message);
        bool destroy = raw && std::string_view(raw) == "destroy";
        g_free(raw);
        held.answer("null");
        if (destroy && window_) gtk_widget_destroy(window_);
    }
};

}  // namespace

void shell::report_escaped(const char* what) noexcept {
    std::string_view text = what ? what : "";
    // No allocation: what escaped may have been a failed one.
    (void)!write(STDERR_FILENO, "velto: ", 7);
    (void)!write(STDERR_FILENO, text.data(), text.size());
    (void)!write(STDERR_FILENO, "\n", 1);
}

shell::Window& shell::open(std::filesystem::path data, std::filesystem::path cache) {
    auto* shell = new Shell(build_config(), std::move(data), std::move(cache));
    shell->build_menus();
    shell->start();
    return *shell;
}

void run() {
    // The shell's builder: menu bar, menu handler, page-load hook, dialogs, setup hook and the
    // dispatcher are the program's functions named in Shell; what follows is their order of use.
    ShellConfig config = build_config_on_big_stack();

    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        shell_failed(std::string("无法打开图形显示") + (display ? std::string(" ") + display : std::string()));
    }
    g_set_prgname(std::string(APP_ID).c_str());
    g_set_application_name(std::string(PRODUCT_NAME).c_str());

    // GLib resolves these once per process; the core gets them as plain paths.
    fs::path data = fs::path(g_get_user_data_dir()) / std::string(APP_ID);
    fs::path cache = fs::path(g_get_user_cache_dir()) / std::string(APP_ID);

    // Never destroyed: the services and the window live until the process ends.
    auto* shell = new Shell(std::move(config), std::move(data), std::move(cache));
    shell->build_menus();
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            if (!shielded(false, [&] {
                    static_cast<Shell*>(data)->start();
                    return true;
                }))
                shell_failed("启动时出错。");
            return G_SOURCE_REMOVE;
        },
        shell, nullptr);
    gtk_main();
    _exit(0);
}

}  // namespace velto
