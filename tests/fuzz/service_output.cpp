// What the service manager's tool prints: `launchctl list`.

#include "agent/launchd_service.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    auto const text = Fuzz::bytes(data, size);
    LaunchdService::pidIn(text);
    return 0;
}
