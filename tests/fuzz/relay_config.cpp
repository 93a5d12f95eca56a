// The relay configuration in the home folder.

#include "agent/agent.h"
#include "core/paths.h"
#include "scratch.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    Fuzz::place(Paths::config(), data, size);
    // usableRelay gets only what savedRelay could make of the file; an input that yields no relay
    // skips it.
    if (auto const relay = Agent::savedRelay()) {
        Agent::usableRelay(*relay);
    }
    return 0;
}
