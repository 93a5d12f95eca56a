// One status gather of the setup window, which asks the user manager over
// D-Bus, against the program it ran before: a bare `systemctl --user show` of
// the job. Run by bench/window.sh, under a user manager with the job loaded.

#include "SetupUI/setup_world.h"
#include "core/shell.h"

#include <benchmark/benchmark.h>

namespace {

void SystemctlShow(benchmark::State& state) {
    for (auto _ : state) {
        auto result = Shell::run("/usr/bin/systemctl",
                                 {"--user", "show", "-p", "LoadState,ActiveState,MainPID",
                                  "com.orlavisto.agent.service"});
        benchmark::DoNotOptimize(result);
    }
}
// Timed by the clock on the wall: the gather waits for another process either way.
BENCHMARK(SystemctlShow)->Unit(benchmark::kMillisecond)->UseRealTime();

void Gather(benchmark::State& state) {
    for (auto _ : state) {
        auto snapshot = SetupWorld::gather();
        benchmark::DoNotOptimize(snapshot);
    }
}
BENCHMARK(Gather)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
