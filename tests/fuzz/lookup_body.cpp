// The service's answer to a code lookup.

#include "agent/agent.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    auto const body = Fuzz::bytes(data, size);
    for (long status : {200L, 404L, 500L}) {
        Agent::lookupResult(status, body);
    }
    return 0;
}
