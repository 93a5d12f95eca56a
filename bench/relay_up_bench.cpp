// relayUp must cost the same however long the job's log has grown: it reads
// only the last 64 KiB. Compares a 64 KiB log with a 1 GiB one (sparse, so
// the benchmark needs no gigabyte of disk), each growing by a line between
// two reads; and a log that has not changed since the last read, which is
// not read again.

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
    bool const growing = state.range(1) != 0;
    int const fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    for (auto _ : state) {
        if (growing) {
            benchmark::DoNotOptimize(::write(fd, "\n", 1));
        }
        benchmark::DoNotOptimize(Agent::relayUpIn(path));
    }
    ::close(fd);
    ::unlink(path.c_str());
}

} // namespace

BENCHMARK(relayUp)->Args({64 << 10, 1})->Args({int64_t{1} << 30, 1})->Args({64 << 10, 0});
BENCHMARK_MAIN();
