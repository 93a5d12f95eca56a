#include "helper/agent_log.h"

#include "core/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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
/// The tail is copied a block at a time, so a cut costs no memory to speak of.
void cut(std::string const& path) {
    // Our standard output is open for writing only; the same file by its name
    // can be read.
    int const reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (reader < 0) {
        return;
    }
    char block[65536];
    off_t const size = sizeOf(reader);
    off_t from = size - std::min(size, Kept);
    // Start on a whole line.
    ssize_t const head = ::pread(reader, block, sizeof block, from);
    if (auto const* lineEnd = static_cast<char const*>(
            head > 0 ? std::memchr(block, '\n', static_cast<size_t>(head)) : nullptr)) {
        from += lineEnd - block + 1;
    }
    std::string temporary = path + ".XXXXXX";
    int const writer = ::mkstemp(temporary.data()); // 0600, as the log
    bool copied = writer >= 0;
    while (copied && from < size) {
        ssize_t const n = ::pread(reader, block, sizeof block, from);
        copied = n > 0 && ::write(writer, block, static_cast<size_t>(n)) == n;
        from += n;
    }
    ::close(reader);
    // No fsync: the log is for the running session, and a crash takes the
    // session with it.
    if (!copied || ::rename(temporary.c_str(), path.c_str()) != 0) {
        if (writer >= 0) {
            ::close(writer);
            ::unlink(temporary.c_str());
        }
        return;
    }
    ::fcntl(writer, F_SETFL, O_APPEND);
    ::dup2(writer, STDOUT_FILENO);
    ::dup2(writer, STDERR_FILENO);
    ::close(writer);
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
