#pragma once
// The desktop's colour-scheme preference, followed for the window and the page.
#include <functional>

namespace velto::shell {

enum class ColorScheme { Default, Dark, Light };

// Follows the desktop's colour-scheme preference: the settings portal's appearance key, or GNOME's
// interface setting where no portal answers. `changed` runs on the main thread once the
// preference is known and at every change; nothing runs where neither source exists.
void follow_color_scheme(std::function<void(ColorScheme)> changed);

}  // namespace velto::shell
