// Placeholder: no stream is consumed yet.

#include "desktop/agent_channels.h"

#include <unistd.h>

std::unique_ptr<ScreenStream> ScreenStream::open(int pipewireFd, uint32_t, AgentChannels&,
                                                 void (*)(void*), void*) {
    if (pipewireFd >= 0) {
        ::close(pipewireFd);
    }
    return nullptr;
}
