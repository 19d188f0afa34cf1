#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1: the window "main" with its menu bar and web view,
// the embedded page on velto://app/, the bridge between page and core, and the native dialogs.
// Only the shell sources and main.cpp include GTK.

namespace velto {

// Assembles the shell, builds its configuration on a thread with an 8 MiB stack and runs the
// event loop. Never returns: the process ends with status 0 when the window is gone, and with
// status 101 (message on stderr) when start-up fails.
[[noreturn]] void run();

namespace shell {
// The page-side interface, injected at document start.
extern const char* const PAGE_SCRIPT;
}  // namespace shell

}  // namespace velto
