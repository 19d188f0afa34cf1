/*
 * Carries work to the main thread and signals to std::function objects. post_main moves the task
 * to the heap for the default main context to run and then delete, and connect_response passes on
 * a dialog's response id; GLib's calls go through shielded.
 */
#include "platform/shell_support.hpp"

#include <unistd.h>

#include <string_view>

namespace velto::shell {

void report_escaped(const char* what) noexcept {
    std::string_view text = what ? what : "";
    // No allocation: what escaped may have been a failed one.
    (void)!write(STDERR_FILENO, "velto: ", 7);
    (void)!write(STDERR_FILENO, text.data(), text.size());
    (void)!write(STDERR_FILENO, "\n", 1);
}

// Tests ownership of the default context, not the thread's identity: until that context is
// acquired or its loop runs, the answer is false everywhere.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void post_main(std::function<void()> task) {
    // Run directly, the task is not shielded: what it throws reaches the caller.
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
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void connect_response(gpointer dialog, std::function<void(int)> handler) {
    connect<void(int)>(dialog, "response", G_CALLBACK(+[](gpointer, gint response, gpointer data) {
                           shielded([&] { (*static_cast<std::function<void(int)>*>(data))(response); });
                       }),
                       std::move(handler));
}

}  // namespace velto::shell
