// What the runtime is on Linux: the archive for this machine's processor. The
// package set leaves out the macOS-only Quartz bindings, so it has a name of
// its own.

#include "installer/installer.h"
#include "installer/runtime_architecture.h"

char const* const Installer::packagesID = "linux-1";

char const* const Installer::runtimeFile = "cpython-3.14.10%2B20261110-" OV_RUNTIME_ARCHITECTURE
                                           "-unknown-linux-gnu-install_only_stripped.tar.gz";
