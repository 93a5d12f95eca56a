#include "helper/agent_log.h"

#include "core/files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace AgentLog {
namespace {

off_t sizeOf(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? info.st_size : 0;
}

/// Puts the log's tail in place of the whole log, in one rename: a reader
/// sees the old file or the new one, and both end in the same bytes. Our
/// standard streams move to the new file; nobody else writes the old one.
void cut(std::string const& path) {
    // Our standard output is open for writing only; the same file by its name
    // can be read.
    int const reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (reader < 0) {
        return;
    }
    off_t const size = sizeOf(reader);
    std::string tail(static_cast<size_t>(std::min(size, Kept)), '\0');
    ssize_t const n = ::pread(reader, tail.data(), tail.size(), size - std::min(size, Kept));
    ::close(reader);
    if (n <= 0) {
        return;
    }
    tail.resize(static_cast<size_t>(n));
    // Start on a whole line.
    auto const lineEnd = tail.find('\n');
    if (lineEnd != std::string::npos && lineEnd < tail.size() / 2) {
        tail.erase(0, lineEnd + 1);
    }
    if (Files::replace(path, tail, 0600) != 0) {
        return;
    }
    int const fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

void writeAll(char const* bytes, size_t count) {
    while (count > 0) {
        ssize_t const n = ::write(STDOUT_FILENO, bytes, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return; // a full folder: the agent must not block on its log
        }
        bytes += n;
        count -= static_cast<size_t>(n);
    }
}

void pump(int from, std::string const& path) {
    char buffer[65536];
    for (;;) {
        ssize_t const n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The supervisor keeps the pipe's writing end open, so this is no
        // end of input but a broken pipe.
        if (n <= 0) {
            return;
        }
        writeAll(buffer, static_cast<size_t>(n));
        if (sizeOf(STDOUT_FILENO) > Limit) {
            cut(path);
        }
    }
}

} // namespace

int takeOver(std::string const& path) {
    struct stat ours {};
    struct stat named {};
    if (::fstat(STDOUT_FILENO, &ours) != 0 || ::stat(path.c_str(), &named) != 0 ||
        !S_ISREG(ours.st_mode) || ours.st_dev != named.st_dev || ours.st_ino != named.st_ino) {
        return -1;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    // A cut left half done by a supervisor that was killed.
    Files::removeLeftovers(path);
    if (sizeOf(STDOUT_FILENO) > Limit) {
        cut(path);
    }
    std::thread([from = ends[0], path] { pump(from, path); }).detach();
    return ends[1];
}

} // namespace AgentLog
