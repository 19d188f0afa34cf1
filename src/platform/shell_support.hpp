#pragma once
// What every part of the GTK shell uses: callbacks that never unwind into GLib's frames, the main
// thread, and signals connected to std::function.
#include <exception>
#include <functional>
#include <utility>

#include <glib-object.h>

namespace velto::shell {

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

bool on_main_thread();

// Runs a task on the main thread, in posting order; at once when already there.
void post_main(std::function<void()> task);

// Connects a std::function to a signal; it lives as long as the connection.
template <class Signature>
void connect(gpointer instance, const char* signal, GCallback trampoline, std::function<Signature> handler) {
    g_signal_connect_data(
        instance, signal, trampoline, new std::function<Signature>(std::move(handler)),
        [](gpointer data, GClosure*) { delete static_cast<std::function<Signature>*>(data); }, GConnectFlags(0));
}

// A dialog's "response" signal, with the response id.
void connect_response(gpointer dialog, std::function<void(int)> handler);

}  // namespace velto::shell
