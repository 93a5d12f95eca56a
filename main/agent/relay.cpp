// What the setup knows of the relay: whether an answer is one, the saved one,
// and whether the agent's connection to it is up, from the supervisor's
// report (or, from a supervisor too old to report it, the job's log).

#include "agent/agent.h"

#include "core/files.h"
#include "core/paths.h"
#include "core/relay_config.h"
#include "core/utf8.h"

#include <algorithm>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Agent {
namespace {

constexpr off_t Window = 65536;
constexpr size_t RelayLimit = 4096;

/// A log file as it stood when it was read.
struct Seen {
    std::string path;
    dev_t device;
    ino_t inode;
    off_t size;
    time_t seconds;
    long nanoseconds;
    bool operator==(Seen const&) const = default;
};

std::mutex lastLock;
std::optional<std::pair<Seen, bool>> last;

} // namespace

bool usableRelay(std::string const& relay) {
    if (relay.empty() || relay.size() > RelayLimit || !Utf8::valid(relay)) {
        return false;
    }
    return std::none_of(relay.begin(), relay.end(), [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

std::optional<std::string> savedRelay() {
    return RelayConfig::relay();
}

bool relayUp(std::optional<int32_t> job) {
    return relayUpBy(Permissions::reportedRelay(job), Paths::log());
}

bool relayUpBy(Permissions::RelayReport report, std::string const& logPath) {
    switch (report) {
    case Permissions::RelayReport::up:
        return true;
    case Permissions::RelayReport::unpublished:
        // The log's end is all such a supervisor leaves; its own job keeps
        // that log, so the words there are its agent's.
        return relayUpIn(logPath);
    case Permissions::RelayReport::down:
    case Permissions::RelayReport::unknown:
        return false;
    }
    return false;
}

bool relayUpIn(std::string const& logPath) {
    // Without waiting for a writer of a FIFO put at the log's path.
    int const fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    // The window asks every 2 seconds, and mostly the log has not changed
    // since: the same file at the same length and time gets the last answer
    // without reading it again. Appends and the supervisor's cuts change the
    // length or the time, and a log made anew is another file.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    Seen const seen{logPath,      info.st_dev,         info.st_ino,
                    info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    {
        std::lock_guard guard(lastLock);
        if (last && last->first == seen) {
            ::close(fd);
            return last->second;
        }
    }
    // Only the end of the log matters, however long it grows. The supervisor
    // cuts the log in place, and a cut that shortens it between our look at
    // its length and the read leaves the read short; the new end holds the
    // same bytes, so it is read again.
    std::string bytes;
    for (int attempt = 0; attempt < 3; ++attempt) {
        off_t const length = ::lseek(fd, 0, SEEK_END);
        off_t const start = length > Window ? length - Window : 0;
        bytes.assign(static_cast<size_t>(length > 0 ? length - start : 0), '\0');
        ssize_t const n = bytes.empty() ? 0 : ::pread(fd, bytes.data(), bytes.size(), start);
        bool const whole = n == static_cast<ssize_t>(bytes.size());
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (whole) {
            break;
        }
    }
    ::close(fd);

    auto const text = Utf8::repaired(bytes);
    auto const up = text.rfind("relay up");
    auto const dropped = text.rfind("relay dropped");
    bool const answer = up != std::string::npos && (dropped == std::string::npos || up > dropped);
    std::lock_guard guard(lastLock);
    last.emplace(seen, answer);
    return answer;
}

} // namespace Agent
