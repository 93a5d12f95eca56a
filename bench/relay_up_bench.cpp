// relayUp must cost the same however long the job's log has grown: it reads
// only the last 64 KiB. Compares a 64 KiB log with a 1 GiB one (sparse, so
// the benchmark needs no gigabyte of disk).

#include "agent/agent.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

std::string makeLog(off_t size) {
    std::string path =
        "/tmp/ov-relay-bench-" + std::to_string(size) + "-" + std::to_string(::getpid());
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string const tail = "relay dropped\nrelay up\n";
    std::string filler(65536, '.');
    if (size > 2 * 65536) {
        ::ftruncate(fd, size - 65536); // the start of a long log, never read
        ::lseek(fd, 0, SEEK_END);
    }
    ::write(fd, filler.data(), filler.size() - tail.size());
    ::write(fd, tail.data(), tail.size());
    ::close(fd);
    return path;
}

void relayUp(benchmark::State& state) {
    auto const path = makeLog(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Agent::relayUpIn(path));
    }
    ::unlink(path.c_str());
}

} // namespace

BENCHMARK(relayUp)->Arg(64 << 10)->Arg(off_t{1} << 30);
BENCHMARK_MAIN();
