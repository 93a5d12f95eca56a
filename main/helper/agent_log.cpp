#include "helper/agent_log.h"

#include "core/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace AgentLog {
namespace {

/// How often an idle agent's log is looked at: a log deleted meanwhile comes
/// back, with the relay state, within this many milliseconds.
constexpr int IdleCheck = 3000;

/// The agent's words for its relay connection. They are a contract, never
/// translated: setups of earlier versions read them from the log's end.
constexpr std::string_view RelayUp = "relay up";
constexpr std::string_view RelayDropped = "relay dropped";
/// The end of the log that those setups read them from.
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

/// The last of an agent's two relay words in all it has written so far.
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
        }
        carry_.assign(seen_, seen_.size() - std::min(seen_.size(), RelayDropped.size() - 1));
    }

    /// Absent until the agent has said either word.
    std::optional<bool> up() const { return up_; }

  private:
    std::optional<bool> up_;
    std::string carry_;
    std::string seen_;
};

/// What the supervisor's threads share with the pump: the child whose words
/// count, and what it said last.
struct Following {
    std::mutex lock;
    bool pumping = false;
    int wake[2] = {-1, -1};                         ///< tells the pump of a new child's pipe
    std::vector<std::pair<int, uint64_t>> incoming; ///< new pipes and their children
    uint64_t child = 0;     ///< counts the children given a pipe or our output
    bool childRuns = false; ///< the child numbered `child`
    bool followed = false;  ///< its output comes through a pipe of ours
    bool up = false;        ///< its last word was "relay up"
    bool spoken = false;    ///< some agent has said either word
    std::function<void()> changed;
};

/// Never destroyed: the pump's thread uses it until the process ends.
Following& following() {
    static auto* const shared = new Following;
    return *shared;
}

/// Takes the word of child number `child`; answers whether the relay state
/// changed by it.
bool heard(uint64_t child, bool up) {
    auto& f = following();
    std::lock_guard guard(f.lock);
    f.spoken = true;
    if (child != f.child || !f.childRuns || f.up == up) {
        return false;
    }
    f.up = up;
    return true;
}

/// A line that starts a log afresh, so that a person reading it, or a setup
/// of a version that reads the relay state from the log's end, finds the
/// state as it is now; empty while no agent has said either word.
std::string relayLine() {
    auto const up = relayUp();
    {
        std::lock_guard guard(following().lock);
        if (!following().spoken) {
            return {};
        }
    }
    return "OrlaVisto: earlier lines of this log are gone; the relay as it is now: " +
           std::string(up.value_or(false) ? RelayUp : RelayDropped) + "\n";
}

/// The log as the supervisor's standard output and error, and what it does
/// to keep it whole and bounded. Only the pump's thread touches it.
class Log {
  public:
    /// `managed`: our output is the file at `path`, which this keeps in shape;
    /// otherwise the bytes only pass.
    Log(std::string path, bool managed) : path_(std::move(path)), managed_(managed) {}

    /// Puts the agent's bytes into the log. Where the folder is full, the log
    /// gives up history, then everything but the relay state, rather than the
    /// agent's newest lines.
    void write(std::string_view bytes) {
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
            if (!full || !managed_ || shortOfRoom == 3) {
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
        if (!managed_) {
            return;
        }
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
            writeAll(STDOUT_FILENO, relayLine());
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
        std::string const line = relayLine();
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
    bool managed_;
    char block_[65536];
};

/// One agent child's output: each child writes into a pipe of its own, so
/// that what a child said is never taken for what the next one says.
struct Stream {
    int fd;
    uint64_t child;
    RelayWord word;
};

/// Adds the pipes of children started since the last round.
void takeIncoming(std::vector<Stream>& streams) {
    auto& f = following();
    std::lock_guard guard(f.lock);
    for (auto const& [fd, child] : f.incoming) {
        streams.push_back({fd, child, {}});
    }
    f.incoming.clear();
}

/// Passes one read of `stream` on; answers false once nothing can write to
/// it any more (the child and all it started have ended).
bool passOn(Stream& stream, Log& log, char* buffer, size_t size) {
    ssize_t const n = ::read(stream.fd, buffer, size);
    if (n < 0) {
        return errno == EINTR || errno == EAGAIN;
    }
    if (n == 0) {
        return false;
    }
    std::string_view const bytes(buffer, static_cast<size_t>(n));
    stream.word.follow(bytes);
    // The state first, so that a log made afresh by this write carries it.
    bool const changed = stream.word.up() && heard(stream.child, *stream.word.up());
    log.write(bytes);
    if (changed && following().changed) {
        following().changed();
    }
    return true;
}

void pump(int wake, Log& log) {
    std::vector<Stream> streams;
    std::vector<pollfd> ready;
    auto buffer = std::make_unique<char[]>(65536);
    for (;;) {
        takeIncoming(streams);
        ready.assign(1, pollfd{.fd = wake, .events = POLLIN, .revents = 0});
        for (auto const& stream : streams) {
            ready.push_back(pollfd{.fd = stream.fd, .events = POLLIN, .revents = 0});
        }
        int const polled = ::poll(ready.data(), ready.size(), IdleCheck);
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            log.check();
            if (polled < 0) {
                // Out of memory for the moment: try again later, not at once.
                ::poll(nullptr, 0, IdleCheck);
            }
            continue;
        }
        if (ready[0].revents != 0) {
            char drained[64];
            while (::read(wake, drained, sizeof drained) > 0) {
            }
        }
        bool wrote = false;
        for (size_t i = streams.size(); i-- > 0;) {
            if (ready[i + 1].revents == 0) {
                continue;
            }
            wrote = true;
            if (!passOn(streams[i], log, buffer.get(), 65536)) {
                ::close(streams[i].fd);
                streams.erase(streams.begin() + static_cast<ptrdiff_t>(i));
            }
        }
        if (wrote) {
            log.check();
        }
    }
}

} // namespace

bool takeOver(std::string const& path, std::function<void()> relayChanged) {
    struct stat ours {};
    struct stat named {};
    bool const managed = ::fstat(STDOUT_FILENO, &ours) == 0 && ::lstat(path.c_str(), &named) == 0 &&
                         S_ISREG(ours.st_mode) && sameFile(ours, named);
    auto& f = following();
    if (::pipe2(f.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    auto log = std::make_unique<Log>(path, managed);
    if (managed) {
        // Temporaries of the cuts of earlier versions, which copied the tail
        // beside the log, left by a supervisor that was stopped or killed.
        Files::removeLeftovers(path);
        // A log that an earlier run left too long is cut before the agent starts.
        log->check();
    }
    {
        std::lock_guard guard(f.lock);
        f.changed = std::move(relayChanged);
        f.pumping = true;
    }
    std::thread([wake = f.wake[0], log = std::move(log)] { pump(wake, *log); }).detach();
    return true;
}

int childOutput() {
    auto& f = following();
    std::lock_guard guard(f.lock);
    ++f.child;
    f.childRuns = true;
    f.followed = false;
    f.up = false;
    int ends[2];
    if (!f.pumping || ::pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    // The pump must never wait on a read once poll said ready.
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    f.incoming.emplace_back(ends[0], f.child);
    f.followed = true;
    char const one = 1;
    // A full pipe already wakes the pump.
    [[maybe_unused]] auto const written = ::write(f.wake[1], &one, 1);
    return ends[1];
}

void childEnded() {
    auto& f = following();
    std::lock_guard guard(f.lock);
    f.childRuns = false;
    f.up = false;
}

std::optional<bool> relayUp() {
    auto& f = following();
    std::lock_guard guard(f.lock);
    if (!f.childRuns) {
        return false;
    }
    if (!f.followed) {
        return std::nullopt;
    }
    return f.up;
}

} // namespace AgentLog
