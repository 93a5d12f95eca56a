// Placeholder channels: each agent gets a socket, nothing travels over it yet.

#include "desktop/agent_channels.h"

#include <sys/socket.h>
#include <unistd.h>

struct AgentChannels::State {
    InputSink& input;
};

AgentChannels::AgentChannels(InputSink& input) : state_(std::make_unique<State>(State{input})) {}

AgentChannels::~AgentChannels() = default;

int AgentChannels::connect() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return -1;
    }
    ::close(ends[0]);
    return ends[1];
}

void AgentChannels::setGrant(bool, bool) {}

void AgentChannels::publish(FrameView const&) {}
