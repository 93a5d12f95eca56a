// What the runtime is on Linux: the archive for this machine's processor, and
// the packages that have Linux wheels (the macOS-only Quartz bindings are left
// out, so the package set has its own name).

#include "installer/installer.h"
#include "installer/runtime_architecture.h"

char const* const Installer::packagesID = "linux-1";

char const* const Installer::runtimeFile = "cpython-3.14.10%2B20261110-" OV_RUNTIME_ARCHITECTURE
                                           "-unknown-linux-gnu-install_only_stripped.tar.gz";

std::vector<std::string> const Installer::required = {
    "mss==10.2.0",
    "pillow==12.3.0",
    "pynput==1.8.2",
    "pystray==0.19.5",
};

std::vector<std::string> const Installer::liveVideo = {
    "aiortc==1.15.0",
    "av==17.1.0",
};
