#pragma once

#include <string>

/// The setup role at a terminal, without a window: for repairing an
/// installation by hand, for the demo and for tests from outside. Each
/// answers the process's exit status.
namespace Commands {

int install();
int link(std::string const& typedCode);
int status();
int remove();

} // namespace Commands
