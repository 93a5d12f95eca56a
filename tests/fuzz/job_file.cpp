// The job file read back: the launch agent's property list (XML or binary)
// and the systemd unit.

#include "agent/launchd_service.h"
#include "agent/systemd_service.h"
#include "core/paths.h"
#include "scratch.h"

#include <filesystem>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::home();
    std::filesystem::create_directories(std::filesystem::path(Paths::plist()).parent_path());
    std::filesystem::create_directories(std::filesystem::path(Paths::unit()).parent_path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    Fuzz::place(Paths::plist(), data, size);
    LaunchdService("/nonexistent", "/nonexistent").installedArguments();
    Fuzz::place(Paths::unit(), data, size);
    SystemdService().installedArguments();
    SystemdService::execArguments(Fuzz::bytes(data, size));
    return 0;
}
