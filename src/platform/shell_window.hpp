#pragma once
// The window "main" (the Windows interface): a GtkWindow with the menu bar above the page's web
// view, the standard items run natively (editing, About, minimize, zoom), the desktop's colour
// scheme passed on, and the close request handed to the page.
#include <string_view>

#include <gtk/gtk.h>

#include "window.hpp"

namespace velto {
struct App;
}

namespace velto::shell {

class Page;

class MainWindow final : public Windows {
public:
    MainWindow(App& app, WindowConfig config, Page& page);
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Before open().
    void set_menu(MenuBar menu) { menu_ = std::move(menu); }
    // Builds the window, starts the page loading and shows it. Once.
    void open();
    // Closes it for good (the process then ends); nothing when there is none.
    void destroy();
    // The parent of dialogs; null before open().
    GtkWindow* gtk() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

    bool request_close(std::string_view label) override;

private:
    App& app_;
    WindowConfig config_;
    Page& page_;
    MenuBar menu_;
    GtkWidget* window_ = nullptr;

    GtkWidget* build_menu_bar(GtkAccelGroup* accelerators);
    void run_standard(StandardItem item);
    void show_about();
};

}  // namespace velto::shell
