#include "SetupUI/gtk/color_scheme.h"

#include <cstdlib>
#include <giomm/settings.h>
#include <giomm/settingsschemasource.h>
#include <gtkmm/settings.h>
#include <optional>
#include <string>

namespace {

std::string lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

/// Whether GTK draws dark, by the rules it picks its theme's variant with:
/// GTK_THEME ("Adwaita:dark") before the settings, a theme named dark, or
/// the dark variant asked for.
bool dark(Gtk::Settings& gtk) {
    if (char const* forced = std::getenv("GTK_THEME"); forced && *forced) {
        auto const name = lowered(forced);
        return name.ends_with(":dark") || name.find("-dark") != std::string::npos ||
               name == "highcontrastinverse";
    }
    auto const name = lowered(gtk.property_gtk_theme_name().get_value());
    return gtk.property_gtk_application_prefer_dark_theme() ||
           name.find("dark") != std::string::npos || name == "highcontrastinverse";
}

/// GNOME's key, where its schema is installed: Gio::Settings aborts on a
/// schema it cannot find, and an older copy lacks the key.
Glib::RefPtr<Gio::Settings> desktopInterface() {
    auto const source = Gio::SettingsSchemaSource::get_default();
    auto const schema = source ? source->lookup("org.gnome.desktop.interface", true) : nullptr;
    if (!schema || !schema->has_key("color-scheme")) {
        return {};
    }
    return Gio::Settings::create("org.gnome.desktop.interface");
}

/// What follows the desktop; lives as long as the process, and with it the
/// handlers that use it.
struct Follower {
    Glib::RefPtr<Gtk::Settings> gtk;
    Glib::RefPtr<Gio::Settings> desktop;
    std::function<void(bool dark)> changed;
    std::optional<bool> told;

    void tell() {
        bool const now = dark(*gtk);
        if (told != now) {
            told = now;
            changed(now);
        }
    }
};

} // namespace

namespace ColorScheme {

void follow(std::function<void(bool dark)> changed) {
    auto const gtk = Gtk::Settings::get_default();
    if (!gtk) {
        changed(false);
        return;
    }
    auto* const follower = new Follower{gtk, desktopInterface(), std::move(changed), {}};
    gtk->property_gtk_theme_name().signal_changed().connect([follower] { follower->tell(); });
    gtk->property_gtk_application_prefer_dark_theme().signal_changed().connect(
        [follower] { follower->tell(); });
    if (follower->desktop) {
        // A dark choice of GTK's own settings stays dark whatever GNOME's
        // key says.
        bool const darkAlready = gtk->property_gtk_application_prefer_dark_theme();
        auto const apply = [follower, darkAlready](Glib::ustring const& = {}) {
            bool const wanted =
                darkAlready || follower->desktop->get_string("color-scheme") == "prefer-dark";
            // Every write reloads the theme, a tenth of the window's start,
            // even when the value stays.
            auto property = follower->gtk->property_gtk_application_prefer_dark_theme();
            if (property.get_value() != wanted) {
                property = wanted;
            }
        };
        follower->desktop->signal_changed("color-scheme").connect(apply);
        apply();
    }
    follower->tell();
}

} // namespace ColorScheme
