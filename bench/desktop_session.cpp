// The desktop module as the supervisor runs it, on a real Wayland desktop:
// loaded with dlopen, its portal session asked for the screen and control,
// then two agents on its channels in turn. The first asks for frames as fast
// as it can (what it saw, and this process's CPU beside a plain memcpy of as
// many frames); the second moves the pointer and prints how soon the test
// window saw each move, beside a minimal portal client of its own.
// Usage: desktop_session_bench MODULE STATE_FOLDER SECONDS PYTHON_FOLDER FRAMES_AGENT
//                              POINTER_AGENT POINTER_ARGUMENT
// The portal is the one on DBUS_SESSION_BUS_ADDRESS; someone must answer the
// desktop's question. OV_BENCH_FRAMES_ONLY leaves the pointer out.

#include "desktop/desktop_module.h"
#include "handover_figures.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: %s MODULE STATE_FOLDER SECONDS PYTHON_FOLDER FRAMES_AGENT "
                     "POINTER_AGENT POINTER_ARGUMENT\n",
                     argv[0]);
        return 2;
    }
    void* module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    auto const* desktop = module == nullptr ? nullptr
                                            : static_cast<DesktopModule::Operations const*>(
                                                  ::dlsym(module, DesktopModule::operationsName));
    char const* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (desktop == nullptr || bus == nullptr) {
        std::fprintf(stderr, "cannot load %s, or no session bus\n", argv[1]);
        return 1;
    }
    std::string const grantFile = std::string(argv[2]) + "/grant.json";
    std::string const loginMark = std::string(argv[2]) + "/asked";
    DesktopModule::Config const config{bus, grantFile.c_str(), loginMark.c_str(), nullptr};
    if (!desktop->start(&config)) {
        std::fprintf(stderr, "the desktop module did not start\n");
        return 1;
    }
    desktop->ask();
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    auto grant = desktop->grant();
    while (!(grant.screen && grant.input) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        grant = desktop->grant();
        if (grant.answer != DesktopModule::Answer::asking &&
            grant.answer != DesktopModule::Answer::granted &&
            grant.answer != DesktopModule::Answer::none) {
            break;
        }
    }
    if (!(grant.screen && grant.input)) {
        std::fprintf(stderr, "no grant: answer %d, screen %d, input %d\n", int(grant.answer),
                     int(grant.screen), int(grant.input));
        return 1;
    }

    // Each agent's channel as the supervisor hands it over and lets it go.
    auto const framesChannel = desktop->agentChannel();
    auto const frames = HandoverFigures::runAgent(framesChannel.fd, argv[5], argv[4], argv[3]);
    desktop->agentEnded(framesChannel.id);
    HandoverFigures::printThreads();
    HandoverFigures::printBuffers();
    if (!HandoverFigures::printFrames(frames)) {
        return 1;
    }
    std::fflush(stdout);
    if (std::getenv("OV_BENCH_FRAMES_ONLY") != nullptr) {
        std::_Exit(0);
    }
    auto const pointerChannel = desktop->agentChannel();
    auto const pointer = HandoverFigures::runAgent(pointerChannel.fd, argv[6], argv[4], argv[7]);
    desktop->agentEnded(pointerChannel.id);
    std::printf("%s", pointer.report.c_str());
    // The portal session closes with the process, as the supervisor's does.
    std::fflush(stdout);
    std::_Exit(pointer.succeeded ? 0 : 1);
}
