// The handover of screen frames to an agent, measured: a PipeWire stream of
// a live video source into the agents' channels, one Python agent asking as
// fast as it can. Prints what the agent saw and the CPU this process spent
// (PipeWire's thread and the channels' thread) beside a plain memcpy of the
// same number of frames.
// Usage: desktop_frames_bench PIPEWIRE_SOCKET|fd:N NODE SECONDS MODULE_FOLDER AGENT_SCRIPT

#include "desktop/agent_channels.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class NoInput final : public InputSink {
  public:
    void pointer(double, double) override {}
    void button(int, bool) override {}
    void scroll(double, double) override {}
    void key(uint32_t, bool) override {}
};

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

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

/// Memory as PipeWire and the channels have it: a memory file mapped shared
/// (4 KiB pages, where a plain allocation may get huge pages).
uint8_t* sharedMemory(size_t bytes) {
    int const file = ::memfd_create("bench", MFD_CLOEXEC);
    if (file < 0 || ::ftruncate(file, off_t(bytes)) != 0) {
        std::abort();
    }
    void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    ::close(file);
    if (base == MAP_FAILED) {
        std::abort();
    }
    std::memset(base, 1, bytes); // faulted in, as long-lived buffers are
    return static_cast<uint8_t*>(base);
}

/// CPU seconds to copy `frames` frames of `bytes` bytes each from `sources`
/// in turn into four slots in turn, as the channels do. Sources together
/// larger than any cache stand for a buffer that the compositor just wrote
/// on another core.
double memcpyCost(long frames, size_t bytes, size_t sources, bool shared) {
    std::vector<uint8_t*> from;
    std::vector<uint8_t*> into;
    std::vector<std::vector<uint8_t>> plain;
    for (size_t i = 0; i < sources + 4; ++i) {
        uint8_t* memory = nullptr;
        if (shared) {
            memory = sharedMemory(bytes);
        } else {
            memory = plain.emplace_back(bytes, 1).data();
        }
        (i < sources ? from : into).push_back(memory);
    }
    auto const before = cpuSeconds();
    for (long i = 0; i < frames; ++i) {
        std::memcpy(into[size_t(i) % into.size()], from[size_t(i) % from.size()], bytes);
    }
    auto const spent = cpuSeconds() - before;
    if (shared) {
        for (auto* memory : from) {
            ::munmap(memory, bytes);
        }
        for (auto* memory : into) {
            ::munmap(memory, bytes);
        }
    }
    return spent;
}

double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

/// As the stream has it: each frame freshly written by another thread (the
/// compositor, on the other core) into one of a few shared buffers, then
/// copied here once. Only the copying thread's CPU counts.
double memcpyOfFreshFrames(long frames, size_t bytes) {
    std::vector<uint8_t*> buffers;
    std::vector<uint8_t*> slots;
    for (int i = 0; i < 4; ++i) {
        buffers.push_back(sharedMemory(bytes));
        slots.push_back(sharedMemory(bytes));
    }
    std::mutex mutex;
    std::condition_variable turn;
    long written = -1;
    long copied = -1;
    std::thread compositor([&] {
        for (long i = 0; i < frames; ++i) {
            std::memset(buffers[size_t(i) % buffers.size()], int(i & 0xff), bytes);
            std::unique_lock lock(mutex);
            written = i;
            turn.notify_all();
            turn.wait(lock, [&] { return copied == i; });
        }
    });
    double spent = 0;
    for (long i = 0; i < frames; ++i) {
        {
            std::unique_lock lock(mutex);
            turn.wait(lock, [&] { return written == i; });
        }
        auto const before = threadCpuSeconds();
        std::memcpy(slots[size_t(i) % slots.size()], buffers[size_t(i) % buffers.size()], bytes);
        spent += threadCpuSeconds() - before;
        std::lock_guard lock(mutex);
        copied = i;
        turn.notify_all();
    }
    compositor.join();
    for (auto* memory : buffers) {
        ::munmap(memory, bytes);
    }
    for (auto* memory : slots) {
        ::munmap(memory, bytes);
    }
    return spent;
}

/// Each thread's CPU so far, to see where the handover's time goes.
void printThreads() {
    auto const ticks = double(::sysconf(_SC_CLK_TCK));
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream file(task.path() / "stat");
        std::string line;
        std::getline(file, line);
        auto const name = line.substr(line.find('(') + 1, line.rfind(')') - line.find('(') - 1);
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
        std::printf("  thread %-16s %.3f s, %s minor faults\n", name.c_str(),
                    (std::stod(fields[11]) + std::stod(fields[12])) / ticks, fields[7].c_str());
    }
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

    int const channel = channels.connect();
    int out[2];
    if (::pipe(out) != 0) {
        return 1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, channel, 3);
    char const* agentArgv[] = {"/usr/bin/python3", argv[5], argv[4], argv[3], nullptr};
    char const* agentEnv[] = {"OV_DESKTOP_CHANNEL=3", nullptr};
    pid_t agent = -1;
    if (::posix_spawn(&agent, agentArgv[0], &actions, nullptr, const_cast<char**>(agentArgv),
                      const_cast<char**>(agentEnv)) != 0) {
        return 1;
    }
    ::close(out[1]);
    ::close(channel);
    std::string report;
    auto cpuBefore = cpuSeconds();
    char buffer[4096];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof(buffer))) > 0;) {
        report.append(buffer, size_t(got));
        // Measured from the agent's word on.
        if (auto const line = report.find("measuring\n"); line != std::string::npos) {
            cpuBefore = cpuSeconds();
            report.erase(0, line + 10);
        }
    }
    ::waitpid(agent, nullptr, 0);
    auto const handover = cpuSeconds() - cpuBefore;
    printThreads();
    stream.reset();

    auto const seen = nlohmann::json::parse(report, nullptr, false);
    if (!seen.is_object() || !seen.contains("published")) {
        std::fprintf(stderr, "the agent said: %s\n", report.c_str());
        return 1;
    }
    long const published = seen["published"].get<long>();
    size_t const bytes = seen["width"].get<size_t>() * seen["height"].get<size_t>() * 4;
    auto const hot = memcpyCost(published, bytes, 1, false);
    auto const cold = memcpyCost(published, bytes, 24, false);
    auto const shared = memcpyCost(published, bytes, 24, true);
    auto const fresh = memcpyOfFreshFrames(published, bytes);
    std::printf("frames %ldx%ld: %ld published, %ld seen by the agent (%.1f %%, goal >= 98 %%)\n",
                seen["width"].get<long>(), seen["height"].get<long>(), published,
                seen["seen"].get<long>(),
                published > 0 ? 100.0 * seen["seen"].get<double>() / double(published) : 0.0);
    if (seen["median_age_ms"].is_number()) {
        std::printf("age when frame() returned: median %.3f ms, p99 %.3f ms (goal median <= 2 "
                    "ms)\n",
                    seen["median_age_ms"].get<double>(), seen["p99_age_ms"].get<double>());
    }
    if (published == 0) {
        return 0; // a still screen: nothing to compare
    }
    std::printf("helper CPU for the handover: %.3f s\n", handover);
    std::printf("plain memcpy of as many frames: from cache %.3f s (ratio %.2f), from memory "
                "%.3f s (ratio %.2f), between shared memory files %.3f s (ratio %.2f); goal "
                "ratio <= 1.5\n",
                hot, handover / hot, cold, handover / cold, shared, handover / shared);
    std::printf("memcpy of as many frames just written on another core: %.3f s (ratio %.2f, "
                "goal <= 1.5)\n",
                fresh, handover / fresh);
    return 0;
}
