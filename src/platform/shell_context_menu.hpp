#pragma once
// What the page's context menu offers.
struct _WebKitContextMenu;

namespace velto::shell {

// Leaves in the page's context menu what editing text needs (cut, copy, paste, select all,
// spelling and input methods where WebKit offers them), nothing that navigates or inspects, and
// no separator at either end or beside another. False when nothing is left to show.
bool trim_page_menu(_WebKitContextMenu* menu);

}  // namespace velto::shell
