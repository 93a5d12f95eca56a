// What the service managers' tools print: `systemctl show`, `systemctl
// show-environment` and `launchctl list`.

#include "agent/launchd_service.h"
#include "agent/systemd_service.h"
#include "helper/manager_environment.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    auto const text = Fuzz::bytes(data, size);
    SystemdService::listing(text);
    ManagerEnvironment::sessionVariables(text);
    LaunchdService::pidIn(text);
    return 0;
}
