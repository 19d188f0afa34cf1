#include "platform/shell.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtk/gtk.h>

#include "lib.hpp"
#include "platform/shell_host.hpp"
#include "platform/shell_page.hpp"
#include "platform/shell_support.hpp"
#include "platform/shell_window.hpp"
#include "window.hpp"

extern "C" GResource* velto_web_get_resource(void);

namespace velto {
namespace {

namespace fs = std::filesystem;
using shell::shielded;

// The exit status when start-up is refused through refuse_start; closing the window ends with 0.
constexpr int START_FAILED = 101;

// Writes straight to the descriptor because _exit does not flush stdio. _exit also skips exit
// handlers and static destructors, which could otherwise run while another thread still uses what
// they destroy. The newline is added first so that the message goes out in one write.
[[noreturn]] void refuse_start(const std::string& message) {
    std::string line = message + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
    _exit(START_FAILED);
}

[[noreturn]] void shell_failed(const std::string& description) { refuse_start("Velto 启动失败: " + description); }

// What the configuration thread builds: the window values and what the page is made of.
struct ShellConfig {
    WindowConfig window;
    shell::PageSource page;
};

ShellConfig build_config() {
    WindowConfig window = main_window();
    shell::PageSource page{.files = velto_web_get_resource(),
                           .document = window.page,
                           .csp = std::string(CONTENT_SECURITY_POLICY),
                           .script = shell::PAGE_SCRIPT};
    ShellConfig config{.window = std::move(window), .page = std::move(page)};
    if (!config.page.files) throw std::runtime_error("no embedded page");
    auto document = asset_for("/" + config.page.document);
    if (!document || !g_resource_get_info(config.page.files, document->resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                          nullptr, nullptr, nullptr))
        throw std::runtime_error("no embedded page");
    return config;
}

// Uses pthreads directly because std::thread has no way to set a stack size; 8u << 20 is 8 ×
// 1048576 = 8388608 bytes. The job can live on this function's stack, and needs no lock, because
// the thread is joined before job is read or goes out of scope.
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
            // Linux limits a thread name to 15 characters plus the terminator; this one has 12.
            pthread_setname_np(pthread_self(), "velto-config");
            // An exception leaving a thread's function would terminate the process without our
            // message. It is dropped here, and the config left empty tells the caller after the
            // join.
            try {
                static_cast<Job*>(data)->config = build_config();
            } catch (...) {
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    // pthread_create returns its error code and does not set errno, so the returned value goes to
    // strerror. Without a thread there is nothing to join, hence the check comes first.
    if (error != 0) refuse_start(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    pthread_join(thread, nullptr);
    if (!job.config) refuse_start("Velto 启动失败: 生成的窗口配置在创建时出错。");
    return std::move(*job.config);
}

// The parts, each behind the interface it implements: the core's Host, the Windows that menu
// events close, and the shell::Window that tests drive.
class Shell final : public shell::Window {
public:
    Shell(ShellConfig config, fs::path data, fs::path cache)
        : page_(app_, std::move(config.page), [this] { window_.destroy(); }),
          host_(std::move(data), std::move(cache), page_.hub(), [this] { return window_.gtk(); }),
          window_(app_, std::move(config.window), page_) {
        app_.host = &host_;
    }

    // Once, before the loop runs; a menu that cannot be built ends start-up.
    void build_menus() {
        auto menu = build_menu(app_);
        if (!menu) shell_failed(menu.error());
        window_.set_menu(std::move(*menu));
    }

    // The loop has started: the window, then the setup hook.
    void start() {
        // The window shows while the store opens. No command or page-load event can come in
        // between, both arrive through the event loop.
        window_.open();
        gdk_display_flush(gdk_display_get_default());
        if (auto ready = setup(app_); !ready) shell_failed(ready.error());
    }

    App& app() override { return app_; }
    _WebKitWebView* web_view() override { return page_.view(); }

private:
    App app_;
    shell::Page page_;
    shell::ShellHost host_;
    shell::MainWindow window_;
};

}  // namespace

// Opens the shell without running a loop, so the caller must have initialised GTK and has to run
// the loop itself. build_config runs here on the caller's stack and its exceptions reach the
// caller, while a failure of the menus or the setup ends the process.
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

    // The checking form returns false where gtk_init would end the program itself, so the failure
    // gets our message and exit status. The display's name is added if DISPLAY is set.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        shell_failed(std::string("无法打开图形显示") + (display ? std::string(" ") + display : std::string()));
    }
    g_set_prgname(std::string(APP_ID).c_str());
    g_set_application_name(std::string(PRODUCT_NAME).c_str());

    // GLib resolves these once per process; the core gets them as plain paths.
    fs::path data = fs::path(g_get_user_data_dir()) / std::string(APP_ID);
    // The two paths are only put together here; nothing in this function creates the folders.
    fs::path cache = fs::path(g_get_user_cache_dir()) / std::string(APP_ID);

    // Never destroyed: the services and the window live until the process ends.
    auto* shell = new Shell(std::move(config), std::move(data), std::move(cache));
    // Done before the loop starts, so a faulty menu ends the program before any window appears.
    shell->build_menus();
    // Queued and not called directly, so that start runs inside the loop. The main thread then
    // owns the context, on_main_thread answers true, and tasks posted during the setup run at
    // once. The high priority puts it ahead of sources with default priority.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            // If start throws, shielded gives back the false passed to it, and the program ends
            // with a message instead of running on with half a window.
            if (!shielded(false, [&] {
                    static_cast<Shell*>(data)->start();
                    return true;
                }))
                shell_failed("启动时出错。");
            return G_SOURCE_REMOVE;
        },
        shell, nullptr);
    // Closing the window exits from its "destroy" handler, so this call normally does not return.
    // Should the loop be left in some other way, the _exit after it still skips static destructors
    // while job threads may be running.
    gtk_main();
    _exit(0);
}

}  // namespace velto
