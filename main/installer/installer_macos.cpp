#include "installer/installer.h"
#include "installer/runtime_architecture.h"

char const* const Installer::packagesID = "1";

char const* const Installer::runtimeFile = "cpython-3.14.10%2B20261110-" OV_RUNTIME_ARCHITECTURE
                                           "-apple-darwin-install_only_stripped.tar.gz";
