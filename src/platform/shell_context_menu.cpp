#include "platform/shell_context_menu.hpp"

#include <algorithm>
#include <iterator>

#include <webkit2/webkit2.h>

namespace velto::shell {
namespace {

// What a text field needs from its menu, and WebKit's help with spelling and typing. Everything
// else leaves the page or shows its inside: history, reload and stop, links, media, the inspector.
constexpr WebKitContextMenuAction KEPT[] = {
    WEBKIT_CONTEXT_MENU_ACTION_CUT,
    WEBKIT_CONTEXT_MENU_ACTION_COPY,
    WEBKIT_CONTEXT_MENU_ACTION_PASTE,
    WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
    WEBKIT_CONTEXT_MENU_ACTION_DELETE,
    WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
    WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
    WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
    WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
    WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
    WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR,
    WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
    WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
    WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
};

bool kept(WebKitContextMenuItem* item) {
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    return std::find(std::begin(KEPT), std::end(KEPT), action) != std::end(KEPT);
}

}  // namespace

bool trim_page_menu(_WebKitContextMenu* menu) {
    // Backwards, so that removing an item leaves the positions still to visit in place; a
    // separator stays only between two kept items.
    bool kept_after = false;
    for (int i = static_cast<int>(webkit_context_menu_get_n_items(menu)) - 1; i >= 0; --i) {
        WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
        if (webkit_context_menu_item_is_separator(item)) {
            if (kept_after) {
                kept_after = false;
                continue;
            }
        } else if (kept(item)) {
            kept_after = true;
            continue;
        }
        webkit_context_menu_remove(menu, item);
    }
    // A separator left at the top.
    if (webkit_context_menu_get_n_items(menu) > 0) {
        WebKitContextMenuItem* first = webkit_context_menu_get_item_at_position(menu, 0);
        if (webkit_context_menu_item_is_separator(first)) webkit_context_menu_remove(menu, first);
    }
    return webkit_context_menu_get_n_items(menu) > 0;
}

}  // namespace velto::shell
