#include "handover_figures.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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
/// copied here once. Only the copying thread's CPU counts. With a `rate`,
/// frames come that many times a second and the copying thread sleeps in
/// between, as the handover's does: a thread that wakes for each frame finds
/// its caches and the processor colder than one that copies back to back.
double memcpyOfFreshFrames(long frames, size_t bytes, double rate = 0) {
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
            if (rate > 0) {
                std::this_thread::sleep_for(std::chrono::duration<double>(1 / rate));
            }
            // Row by row, as a compositor writes the frames it reads back.
            auto* into = buffers[size_t(i) % buffers.size()];
            for (size_t row = 0; row + 5120 <= bytes; row += 5120) {
                std::memset(into + row, int(i & 0xff), 5120);
            }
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

} // namespace

void HandoverFigures::printBuffers() {
    // Each memory file this process holds (the stream's buffers among them),
    // by name, size and seals: what the producer hands out.
    std::map<std::string, int> counts;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        auto const target = std::filesystem::read_symlink(entry.path(), error).string();
        if (error || (target.find("memfd:") == std::string::npos &&
                      target.find("dmabuf") == std::string::npos)) {
            continue;
        }
        int const fd = std::stoi(entry.path().filename().string());
        struct stat status {};
        ::fstat(fd, &status);
        int const seals = ::fcntl(fd, F_GET_SEALS);
        std::string sealed;
        for (auto const& [bit, name] : {std::pair{F_SEAL_SEAL, "seal"},
                                        {F_SEAL_SHRINK, "shrink"},
                                        {F_SEAL_GROW, "grow"},
                                        {F_SEAL_WRITE, "write"},
                                        {F_SEAL_FUTURE_WRITE, "future-write"}}) {
            if (seals > 0 && (seals & bit) != 0) {
                sealed += std::string(sealed.empty() ? "" : "|") + name;
            }
        }
        ++counts[target + ", " + std::to_string(status.st_size) + " bytes, seals " +
                 (sealed.empty() ? "none" : sealed)];
    }
    for (auto const& [what, count] : counts) {
        std::printf("  buffers: %d x %s\n", count, what.c_str());
    }
}

void HandoverFigures::printThreads() {
    auto const ticks = double(::sysconf(_SC_CLK_TCK));
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream file(task.path() / "stat");
        std::string line;
        std::getline(file, line);
        auto const name = line.substr(line.find('(') + 1, line.rfind(')') - line.find('(') - 1);
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
        // Wake-ups: each time the thread gave up the processor or was made to.
        long switches = 0;
        std::ifstream status(task.path() / "status");
        for (std::string entry; std::getline(status, entry);) {
            if (entry.find("ctxt_switches:") != std::string::npos) {
                switches += std::stol(entry.substr(entry.find(':') + 1));
            }
        }
        std::printf("  thread %-16s %.3f s, %s minor faults, %ld context switches\n", name.c_str(),
                    (std::stod(fields[11]) + std::stod(fields[12])) / ticks, fields[7].c_str(),
                    switches);
    }
}

HandoverFigures::AgentRun HandoverFigures::runAgent(int channel, char const* script,
                                                    char const* moduleFolder,
                                                    char const* argument) {
    AgentRun run;
    int out[2];
    if (::pipe(out) != 0) {
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, channel, 3);
    char const* agentArgv[] = {"/usr/bin/python3", script, moduleFolder, argument, nullptr};
    std::vector<std::string> variables{"OV_DESKTOP_CHANNEL=3"};
    // The agent's clocks and the window's log are the same desktop's.
    for (auto const* name : {"PATH", "HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                             "WAYLAND_DISPLAY", "OV_BENCH_DAMAGE"}) {
        if (char const* value = std::getenv(name)) {
            variables.push_back(std::string(name) + "=" + value);
        }
    }
    std::vector<char*> agentEnv;
    for (auto& variable : variables) {
        agentEnv.push_back(variable.data());
    }
    agentEnv.push_back(nullptr);
    pid_t agent = -1;
    bool const started = ::posix_spawn(&agent, agentArgv[0], &actions, nullptr,
                                       const_cast<char**>(agentArgv), agentEnv.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(channel);
    if (!started) {
        ::close(out[0]);
        return run;
    }
    auto cpuBefore = cpuSeconds();
    char buffer[4096];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof(buffer))) > 0;) {
        run.report.append(buffer, size_t(got));
        // Measured from the agent's word on.
        if (auto const line = run.report.find("measuring\n"); line != std::string::npos) {
            cpuBefore = cpuSeconds();
            run.report.erase(0, line + 10);
        }
    }
    ::close(out[0]);
    int status = 0;
    run.succeeded =
        ::waitpid(agent, &status, 0) == agent && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.cpu = cpuSeconds() - cpuBefore;
    return run;
}

bool HandoverFigures::printFrames(AgentRun const& run) {
    auto const seen = nlohmann::json::parse(run.report, nullptr, false);
    if (!seen.is_object() || !seen.contains("published")) {
        std::fprintf(stderr, "the agent said: %s\n", run.report.c_str());
        return false;
    }
    long const published = seen["published"].get<long>();
    size_t const bytes = seen["width"].get<size_t>() * seen["height"].get<size_t>() * 4;
    std::printf("frames %ldx%ld: %ld published (%.1f a second), %ld seen by the agent (%.1f %%, "
                "goal >= 98 %%)\n",
                seen["width"].get<long>(), seen["height"].get<long>(), published,
                double(published) / seen["seconds"].get<double>(), seen["seen"].get<long>(),
                published > 0 ? 100.0 * seen["seen"].get<double>() / double(published) : 0.0);
    if (seen["median_age_ms"].is_number()) {
        std::printf("age when frame() returned: median %.3f ms, p90 %.3f ms, p99 %.3f ms (goal "
                    "median <= 2 ms)\n",
                    seen["median_age_ms"].get<double>(), seen["p90_age_ms"].get<double>(),
                    seen["p99_age_ms"].get<double>());
    }
    if (published == 0) {
        return true; // a still screen: nothing to compare
    }
    // Sources together larger than any cache, within a few hundred MB at 4K.
    size_t const sources = std::clamp<size_t>((size_t(256) << 20) / bytes, 2, 24);
    auto const hot = memcpyCost(published, bytes, 1, false);
    auto const cold = memcpyCost(published, bytes, sources, false);
    auto const shared = memcpyCost(published, bytes, sources, true);
    auto const fresh = memcpyOfFreshFrames(published, bytes);
    // The same at the stream's pace, the copying thread asleep between
    // frames as the handover's is (a sample of at most five seconds).
    double const rate = double(published) / seen["seconds"].get<double>();
    long const sample = std::min(published, long(rate * 5) + 1);
    auto const paced =
        memcpyOfFreshFrames(sample, bytes, rate) * double(published) / double(sample);
    std::printf("helper CPU for the handover: %.3f s\n", run.cpu);
    std::printf("plain memcpy of as many frames: from cache %.3f s (ratio %.2f), from memory "
                "%.3f s (ratio %.2f), between shared memory files %.3f s (ratio %.2f)\n",
                hot, run.cpu / hot, cold, run.cpu / cold, shared, run.cpu / shared);
    std::printf("memcpy of as many frames just written on another core: back to back %.3f s "
                "(ratio %.2f), at the stream's %.1f a second %.3f s (ratio %.2f, goal <= 1.5)\n",
                fresh, run.cpu / fresh, rate, paced, run.cpu / paced);
    if (seen.contains("missed_pixels")) {
        std::printf("damage: %ld frames compared, %ld changed pixels missed by it, its area %.2f "
                    "times the changed area (goal 0 missed, <= 4 times)\n",
                    seen["compared"].get<long>(), seen["missed_pixels"].get<long>(),
                    seen["damage_ratio"].is_number() ? seen["damage_ratio"].get<double>() : -1.0);
    }
    // One line for the tables of bench/frame_sizes.sh.
    std::printf("row %ldx%ld %.0f %.1f %.2f %.2f %.3f %.3f %.2f\n", seen["width"].get<long>(),
                seen["height"].get<long>(), rate,
                100.0 * seen["seen"].get<double>() / double(published),
                seen["median_age_ms"].is_number() ? seen["median_age_ms"].get<double>() : -1.0,
                seen["p90_age_ms"].is_number() ? seen["p90_age_ms"].get<double>() : -1.0, run.cpu,
                paced, run.cpu / paced);
    return true;
}
