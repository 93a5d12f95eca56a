#pragma once

/// The setup role's window: one Gtk::Application, unique on the session bus,
/// with the window of four steps. Needs a display; answers the exit status.
namespace SetupWindow {

int run(int argc, char** argv);

} // namespace SetupWindow
