// What the service managers' tools print: `systemctl show-environment` and
// `launchctl list`.

#include "agent/launchd_service.h"
#include "helper/manager_environment.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    auto const text = Fuzz::bytes(data, size);
    ManagerEnvironment::sessionVariables(text);
    LaunchdService::pidIn(text);
    return 0;
}
