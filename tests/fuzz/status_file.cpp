// The status file the supervisor writes and the setup reads.

#include "helper/permissions.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static std::string const path = Fuzz::home() + "/status.json";
    Fuzz::place(path, data, size);
    Permissions::readStatus(path, 4242, 1'800'000'000.0);
    Permissions::readRelay(path, 4242, 1'800'000'000.0);
    return 0;
}
