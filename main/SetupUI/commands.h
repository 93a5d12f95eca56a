#pragma once

#include <string>

/// The setup role at a terminal, without a window: for repairing an
/// installation by hand, for the demo and for tests from outside. Each
/// answers the process's exit status.
namespace Commands {

int install();
int link(std::string const& typedCode);
int status();
/// Has the desktop ask for the screen and remote control, and waits for the
/// answer.
int allow();
int remove();

} // namespace Commands
