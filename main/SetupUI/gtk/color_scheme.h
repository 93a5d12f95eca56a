#pragma once

#include <functional>

/// The window's light or dark style, as the desktop prefers it.
namespace ColorScheme {

/// Follows GNOME's colour-scheme setting from now on, as libadwaita apps do
/// (GTK 4.8 on its own reads only GTK_THEME and its settings.ini, where KDE
/// writes its choice), and tells `changed` whether the theme is dark: once
/// at once, then whenever that changes. Call once the display is open.
void follow(std::function<void(bool dark)> changed);

} // namespace ColorScheme
