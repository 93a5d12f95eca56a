// The readiness marker inside the runtime folder.

#include "core/paths.h"
#include "installer/installer.h"
#include "scratch.h"

#include <filesystem>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Comes before any Paths call, which would otherwise fix the real home folder for the whole
    // process.
    Fuzz::home();
    std::filesystem::create_directories(std::filesystem::path(Paths::pythonBin()).parent_path());
    // An executable stub, written once per process; each input then replaces only the marker.
    Files::replace(Paths::pythonBin(), "#!/bin/sh\n", 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    Fuzz::place(Paths::ready(), data, size);
    Installer::runtimeReady();
    return 0;
}
