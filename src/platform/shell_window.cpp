/*
 * Builds the one top-level window and turns its events into calls on the page and the core. open()
 * puts a menu bar made from menu_ above the page's web view, connects the close signals, and only
 * then loads the page and shows the window. A menu item leads either to on_menu_event, for custom
 * items, or to run_standard. Close requests go through page_.ask_to_close(), while destroy() ends
 * the process through the "destroy" handler. The window_ pointer, null until open(), guards the
 * methods that need a window.
 */
#include "platform/shell_window.hpp"

#include <unistd.h>

#include <functional>
#include <string>
#include <utility>

#include "platform/shell_appearance.hpp"
#include "platform/shell_page.hpp"
#include "platform/shell_support.hpp"

namespace velto::shell {
namespace {

constexpr const char* MARK_RESOURCE = "/app/velto/Velto/mark.svg";  // icons/velto.gresource.xml
constexpr int ABOUT_MARK_SIZE = 96;

// GTK's accelerator form of "Ctrl+Shift+Z".
std::string gtk_accelerator(std::string_view text) {
    // Each turn of the loop takes one modifier off the front: "Ctrl+Shift+Z" adds <Control>, then
    // <Shift>, and leaves "Z", which is appended as "z". Empty text gives an empty result, which
    // build_menu_bar takes as no accelerator.
    std::string out;
    while (true) {
        auto plus = text.find('+');
        if (plus == std::string_view::npos) break;
        auto modifier = text.substr(0, plus);
        if (modifier == "Ctrl")
            out += "<Control>";
        else if (modifier == "Shift")
            out += "<Shift>";
        else if (modifier == "Alt")
            out += "<Alt>";
        text.remove_prefix(plus + 1);
    }
    for (char c : text) out += static_cast<char>(g_ascii_tolower(c));
    return out;
}

// The platform's own title of a standard item (GTK's translations, so they follow the locale).
std::string standard_title(StandardItem item) {
    // The lookup needs GTK's own message context and the exact label, underscore included; the
    // underscore marks the mnemonic letter and stays in the returned title. Minimize and Maximize
    // are looked up without a context and carry no mnemonic.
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

// These strings are already in the form gtk_accelerator_parse reads, so they skip gtk_accelerator.
// Null means the item has no key, as for About and Zoom.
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

// WebKit shows GTK's dark preference to the page as prefers-color-scheme. Without a preference
// of the desktop, GTK's own setting stands.
void follow_desktop_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    // Read once, before the callback can overwrite the property. Reading it later would return the
    // last scheme applied here, not the setting that Default has to restore.
    gboolean own = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &own, nullptr);
    follow_color_scheme([settings, own](ColorScheme scheme) {
        // With own FALSE, a change from Dark to Default goes back to light; with own TRUE, Default
        // stays dark.
        gboolean dark = scheme == ColorScheme::Dark || (scheme == ColorScheme::Default && own);
        // Setting the property reloads the theme even to the value it has: at start-up that
        // would come between the map and the first draw.
        gboolean now = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
        // The negations reduce both values to 0 or 1, so two different non-zero gbooleans still
        // count as equal.
        if (!now != !dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    });
}

}  // namespace

// The app and the page are held by reference and must outlive this object. No widget is made until
// open().
MainWindow::MainWindow(App& app, WindowConfig config, Page& page)
    : app_(app), config_(std::move(config)), page_(page) {}

// The menu is read here while the bar is built, so a menu set afterwards would not show.
void MainWindow::open() {
    follow_desktop_theme();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window_ = window;
    gtk_window_set_title(GTK_WINDOW(window), config_.title.c_str());
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window), accelerators);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* bar = build_menu_bar(accelerators);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);

    GtkWidget* view = GTK_WIDGET(page_.create_view());
    // The minimum is requested on the view rather than the window, so the menu bar's height does
    // not eat into it.
    gtk_widget_set_size_request(view, config_.min_width, config_.min_height);
    gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    // The sizes are the web view's; the menu bar comes on top.
    gtk_widget_show_all(box);
    // Measured after the bar and its items are shown, because a menu bar leaves hidden items out
    // of its size. With a configured height of 800 and a bar of 28, the window opens 828 high.
    int bar_min = 0, bar_natural = 0;
    gtk_widget_get_preferred_height(bar, &bar_min, &bar_natural);
    gtk_window_set_default_size(GTK_WINDOW(window), config_.width, config_.height + bar_natural);

    // TRUE keeps GTK from destroying the window by itself; the decision belongs to the page. It is
    // also the fallback, so an exception in the handler leaves the window open.
    connect<gboolean()>(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                            return shielded(gboolean(TRUE),
                                            [&] { return (*static_cast<std::function<gboolean()>*>(data))(); });
                        }),
                        [this] {
                            page_.ask_to_close();
                            return TRUE;
                        });
    // Runs when the window is really destroyed, not when closing is merely requested. The page is
    // told first, because _exit does not return.
    connect<void()>(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                        shielded([&] { (*static_cast<std::function<void()>*>(data))(); });
                    }),
                    [this] {
                        page_.closed();
                        // No window is left. Threads of jobs and recordings may still run;
                        // nothing of ours runs at exit.
                        _exit(0);
                    });

    // Loading starts only now that the view has its place in the window and both close handlers
    // are connected.
    page_.load();
    gtk_widget_show_all(window);
}

// With a window present this normally does not return: gtk_widget_destroy emits "destroy", and
// that handler ends the process.
void MainWindow::destroy() {
    if (window_) gtk_widget_destroy(window_);
}

// True means the page was asked, not that the window has closed. False means the label belongs to
// another window or open() has not run yet.
bool MainWindow::request_close(std::string_view label) {
    if (label != config_.label || !window_) return false;
    page_.ask_to_close();
    return true;
}

// The handlers connected here capture this object, so it must live as long as the menu. The
// returned bar is not yet owned by a container; open() packs it into the box.
GtkWidget* MainWindow::build_menu_bar(GtkAccelGroup* accelerators) {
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
            // Custom text is shown literally, so an underscore in it stays visible. Standard
            // titles go through the mnemonic form, which turns "_Copy" into "Copy" with the C
            // underlined.
            GtkWidget* entry = custom ? gtk_menu_item_new_with_label(item.text.c_str())
                                      : gtk_menu_item_new_with_mnemonic(standard_title(item.standard).c_str());
            // The null check matters because a std::string must not be built from a null pointer.
            std::string accelerator =
                custom ? gtk_accelerator(item.accelerator)
                       : std::string(standard_accelerator(item.standard) ? standard_accelerator(item.standard) : "");
            guint key = 0;
            GdkModifierType modifiers{};
            if (!accelerator.empty()) gtk_accelerator_parse(accelerator.c_str(), &key, &modifiers);
            // The parser leaves the key at 0 for text it cannot read. Such an item gets no
            // shortcut but can still be chosen from the menu.
            if (key != 0)
                gtk_widget_add_accelerator(entry, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
            std::function<void()> activate;
            // The id or the standard kind is captured by value, so the handler does not depend on
            // the loop's reference to the item.
            if (custom)
                activate = [this, id = item.id] { on_menu_event(app_, *this, MenuEvent{id}); };
            else
                activate = [this, standard = item.standard] { run_standard(standard); };
            // A shortcut emits "activate" just as a click does, so both take this one path.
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

// The editing commands act on the web view's current selection and focus, whereas the window
// commands act on the GTK window directly.
void MainWindow::run_standard(StandardItem item) {
    if (!window_) return;
    WebKitWebView* view = page_.view();
    switch (item) {
        case StandardItem::About: show_about(); break;
        case StandardItem::Undo: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO); break;
        case StandardItem::Redo: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO); break;
        case StandardItem::Cut: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT); break;
        case StandardItem::Copy: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY); break;
        case StandardItem::Paste: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE); break;
        case StandardItem::SelectAll:
            webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
            break;
        case StandardItem::Minimize: gtk_window_iconify(GTK_WINDOW(window_)); break;
        // Works as a toggle: a maximized window goes back to its former size.
        case StandardItem::Zoom:
            if (gtk_window_is_maximized(GTK_WINDOW(window_)))
                gtk_window_unmaximize(GTK_WINDOW(window_));
            else
                gtk_window_maximize(GTK_WINDOW(window_));
            break;
        // Goes the way of the close button, so the page can still keep the window open.
        case StandardItem::CloseWindow: request_close(config_.label); break;
    }
}

// The mark comes from the program's own embedded files, so it shows also when the program is
// not installed (the icon theme knows it only then).
void MainWindow::show_about() {
    // TRUE keeps the proportions, so the mark fits within 96 by 96 instead of being stretched to
    // it. On failure the result is null, and the dialog falls back to the themed icon named by the
    // application id.
    GdkPixbuf* mark =
        gdk_pixbuf_new_from_resource_at_scale(MARK_RESOURCE, ABOUT_MARK_SIZE, ABOUT_MARK_SIZE, TRUE, nullptr);
    const std::string name(PRODUCT_NAME), version(PRODUCT_VERSION), id(APP_ID);
    if (mark)
        gtk_show_about_dialog(GTK_WINDOW(window_), "program-name", name.c_str(), "version", version.c_str(), "title",
                              name.c_str(), "logo", mark, nullptr);
    else
        gtk_show_about_dialog(GTK_WINDOW(window_), "program-name", name.c_str(), "version", version.c_str(), "title",
                              name.c_str(), "logo-icon-name", id.c_str(), nullptr);
    // The dialog holds its own reference to the logo, so the one obtained here is given back.
    if (mark) g_object_unref(mark);
}

}  // namespace velto::shell
