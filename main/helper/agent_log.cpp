#include "helper/agent_log.h"

#include "core/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace AgentLog {
namespace {

/// How often an idle agent's log is looked at: a log deleted meanwhile comes
/// back, with the relay state, within this many milliseconds.
constexpr int IdleCheck = 3000;

/// The agent's words for its relay connection, which the setup reads from
/// the log's end (Agent::relayUp). They are a contract, never translated.
constexpr std::string_view RelayUp = "relay up";
constexpr std::string_view RelayDropped = "relay dropped";
/// The end of the log that the setup reads them from.
constexpr off_t RelayWindow = 64 << 10;

off_t sizeOf(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? info.st_size : 0;
}

bool sameFile(struct stat const& a, struct stat const& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t const n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

/// The last of the agent's two relay words in all it has written so far.
class RelayWord {
  public:
    void follow(std::string_view block) {
        // A word may arrive split over two reads of the pipe.
        seen_.assign(carry_);
        seen_.append(block);
        auto const up = seen_.rfind(RelayUp);
        auto const dropped = seen_.rfind(RelayDropped);
        if (up != std::string::npos || dropped != std::string::npos) {
            // npos is the largest position, so it must not win.
            up_ = dropped == std::string::npos || (up != std::string::npos && up > dropped);
            known_ = true;
        }
        carry_.assign(seen_, seen_.size() - std::min(seen_.size(), RelayDropped.size() - 1));
    }

    /// A line that starts a log afresh, so that a reader of it finds the
    /// state the agent last gave; empty while it has given none.
    std::string line() const {
        if (!known_) {
            return {};
        }
        return "OrlaVisto: earlier lines of this log are gone; the agent last said: " +
               std::string(up_ ? RelayUp : RelayDropped) + "\n";
    }

  private:
    bool known_ = false;
    bool up_ = false;
    std::string carry_;
    std::string seen_;
};

/// The log as the supervisor's standard output and error, and what it does
/// to keep it whole and bounded. Only the pump's thread touches it.
class Log {
  public:
    explicit Log(std::string path) : path_(std::move(path)) {}

    /// Puts the agent's bytes into the log. Where the folder is full, the log
    /// gives up history, then everything but the relay state, rather than the
    /// agent's newest lines.
    void write(std::string_view bytes) {
        word_.follow(bytes);
        int shortOfRoom = 0;
        while (!bytes.empty()) {
            ssize_t const n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            bool const full = n < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG);
            if (!full || shortOfRoom == 3) {
                // Not even a log holding only the relay state has room; the
                // agent must not block on its log, so the rest goes.
                return;
            }
            ++shortOfRoom;
            if (shortOfRoom == 1) {
                cut(Kept);
            } else if (shortOfRoom == 2) {
                cut(KeptWhenShort);
            } else {
                startAfresh();
            }
        }
    }

    /// Keeps the log at its path and within its bound; after every write and
    /// now and then while the agent is quiet.
    void check() {
        if (!atPath()) {
            reopen();
        }
        off_t const size = sizeOf(STDOUT_FILENO);
        if (size > Limit) {
            cut(Kept);
            return;
        }
        struct statvfs folder {};
        if (::fstatvfs(STDOUT_FILENO, &folder) != 0 ||
            static_cast<off_t>(folder.f_bavail * folder.f_frsize) >= Reserve) {
            return;
        }
        // Short of room: leave it to the rest of the session, down to a tail
        // that still holds the relay state. Half or less is kept, so that a
        // log does not go through one cut after another.
        if (size >= 2 * Kept) {
            cut(Kept);
        } else if (size >= 2 * KeptWhenShort) {
            cut(KeptWhenShort);
        }
    }

  private:
    /// Whether the path still names the file we write: someone may have
    /// deleted the log, moved it away or put another file in its place.
    bool atPath() const {
        struct stat ours {};
        struct stat named {};
        return ::fstat(STDOUT_FILENO, &ours) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
               sameFile(ours, named);
    }

    /// Makes the file at the path our standard output and error again. The
    /// file left behind, deleted or under another name, is no longer written,
    /// and its memory goes back to the system once nobody holds it.
    void reopen() {
        // Never through a link, nor into a pipe or device put there: what the
        // agent prints may hold the relay.
        int const fd =
            ::open(path_.c_str(),
                   O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        struct stat info {};
        if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            ::fcntl(fd, F_SETFL, O_APPEND);
            ::fchmod(fd, 0600);
            redirect(fd);
            writeAll(STDOUT_FILENO, word_.line());
            return;
        }
        if (fd >= 0) {
            ::close(fd);
        }
        // No log to be had for now: what comes meanwhile is lost rather than
        // kept in a file nobody can find; the next check tries again.
        redirect(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    }

    static void redirect(int fd) {
        if (fd < 0) {
            return;
        }
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }

    /// The log's file opened for reading and writing in place; -1 when the
    /// path names another file by now.
    int openInPlace() const {
        // Our standard output is open for appending only (and a write at an
        // offset appends on such a descriptor).
        int const fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat ours {};
        struct stat opened {};
        if (fd >= 0 && (::fstat(STDOUT_FILENO, &ours) != 0 || ::fstat(fd, &opened) != 0 ||
                        !sameFile(ours, opened))) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    /// Cuts the log back to its last `keep` bytes from the next whole line,
    /// in place: the tail moves to the front, a block at a time, and the file
    /// is then shortened. That needs no room beside the log, holds no copy of
    /// it anywhere else, and leaves the file's last bytes, which the relay
    /// state is read from, as they are until the one truncation that makes
    /// the copy its end (a reader that meets the truncation reads again).
    /// Interrupted, it leaves a log with a stretch twice over, which the next
    /// start cuts again.
    void cut(off_t keep) {
        int const fd = openInPlace();
        if (fd < 0) {
            return;
        }
        off_t const size = sizeOf(fd);
        // A cut of less than the relay window would write over the very
        // bytes the relay state is being read from; it would gain little.
        if (size - keep < RelayWindow) {
            ::close(fd);
            return;
        }
        off_t from = size - keep;
        // Start on a whole line.
        ssize_t const head = ::pread(fd, block_, sizeof block_, from);
        if (auto const* lineEnd = static_cast<char const*>(
                head > 0 ? std::memchr(block_, '\n', static_cast<size_t>(head)) : nullptr)) {
            from += lineEnd - block_ + 1;
        }
        // The copy runs ahead of where it writes, so it never overwrites a
        // byte it has yet to read.
        off_t to = 0;
        bool copied = true;
        while (copied && from < size) {
            auto const want = static_cast<size_t>(std::min<off_t>(sizeof block_, size - from));
            ssize_t const n = ::pread(fd, block_, want, from);
            copied = n > 0 && ::pwrite(fd, block_, static_cast<size_t>(n), to) == n;
            from += n;
            to += n;
        }
        // A filesystem that copies on write may want room even here; the
        // bound holds all the same.
        if (!copied) {
            ::close(fd);
            startAfresh();
            return;
        }
        // No fsync: the log is for the running session, and a crash takes
        // the session with it.
        ::ftruncate(fd, to);
        ::close(fd);
    }

    /// Empties the log but for the relay state: the last resort of a folder
    /// that has no room left even for a short log.
    void startAfresh() {
        int const fd = openInPlace();
        if (fd < 0) {
            return;
        }
        // The relay line goes over the log's first bytes, which needs no
        // room, and the one truncation then makes it the whole log: a reader
        // finds either the old end or the line, never an empty log. Emptying
        // first and appending the line after would leave a moment, long on a
        // busy machine, in which the relay reads as down.
        std::string const line = word_.line();
        bool const inPlace =
            ::pwrite(fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size());
        ::ftruncate(fd, inPlace ? static_cast<off_t>(line.size()) : 0);
        ::close(fd);
        if (!inPlace) {
            // A filesystem that copies on write wants room even for this.
            writeAll(STDOUT_FILENO, line);
        }
    }

    std::string path_;
    RelayWord word_;
    char block_[65536];
};

void pump(int from, Log& log) {
    char buffer[65536];
    for (;;) {
        pollfd ready{.fd = from, .events = POLLIN, .revents = 0};
        int const polled = ::poll(&ready, 1, IdleCheck);
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled == 0) {
            log.check();
            continue;
        }
        ssize_t const n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The supervisor keeps the pipe's writing end open, so this is no
        // end of input but a broken pipe.
        if (n <= 0) {
            return;
        }
        log.write(std::string_view(buffer, static_cast<size_t>(n)));
        log.check();
    }
}

} // namespace

int takeOver(std::string const& path) {
    struct stat ours {};
    struct stat named {};
    if (::fstat(STDOUT_FILENO, &ours) != 0 || ::stat(path.c_str(), &named) != 0 ||
        !S_ISREG(ours.st_mode) || !sameFile(ours, named)) {
        return -1;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    // Temporaries of the cuts of earlier versions, which copied the tail
    // beside the log, left by a supervisor that was stopped or killed.
    Files::removeLeftovers(path);
    auto log = std::make_unique<Log>(path);
    // A log that an earlier run left too long is cut before the agent starts.
    log->check();
    std::thread([from = ends[0], log = std::move(log)] { pump(from, *log); }).detach();
    return ends[1];
}

} // namespace AgentLog
