// The handover of screen frames to an agent, measured: a PipeWire stream of
// a live video source into the agents' channels, one Python agent asking as
// fast as it can. Prints what the agent saw and the CPU this process spent
// (PipeWire's thread and the channels' thread) beside a plain memcpy of the
// same number of frames.
// Usage: desktop_frames_bench PIPEWIRE_SOCKET|fd:N NODE SECONDS MODULE_FOLDER AGENT_SCRIPT

#include "desktop/agent_channels.h"
#include "handover_figures.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

class NoInput final : public InputSink {
  public:
    void pointer(double, double) override {}
    void button(int, bool) override {}
    void scroll(double, double) override {}
    void key(uint32_t, bool) override {}
};

int connectTo(char const* path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s SOCKET NODE SECONDS MODULE_FOLDER AGENT_SCRIPT\n", argv[0]);
        return 2;
    }
    NoInput input;
    AgentChannels channels(input);
    channels.setGrant(true, true);
    // "fd:N": a connection this process was given, as OpenPipeWireRemote
    // hands it out; else the path of PipeWire's socket.
    std::string const remote = argv[1];
    int const pipewire =
        remote.rfind("fd:", 0) == 0 ? std::stoi(remote.substr(3)) : connectTo(argv[1]);
    auto stream = ScreenStream::open(
        pipewire, uint32_t(std::stoul(argv[2])), channels, [](void*) {}, nullptr);
    if (pipewire < 0 || !stream) {
        std::fprintf(stderr, "cannot reach PipeWire at %s\n", argv[1]);
        return 1;
    }

    auto const run = HandoverFigures::runAgent(channels.connect().fd, argv[5], argv[4], argv[3]);
    HandoverFigures::printThreads();
    HandoverFigures::printBuffers();
    stream.reset();
    return HandoverFigures::printFrames(run) ? 0 : 1;
}
