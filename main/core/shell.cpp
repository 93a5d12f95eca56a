#include "core/shell.h"

#include "core/clock.h"
#include "core/spawn.h"
#include "core/utf8.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Shell {
namespace {

std::string launchError(std::string const& program, int error) {
    return "The program " + program + " could not be started: " + std::strerror(error);
}

int32_t statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        return WEXITSTATUS(waitStatus);
    }
    if (WIFSIGNALED(waitStatus)) {
        return 128 + WTERMSIG(waitStatus);
    }
    return -1;
}

} // namespace

Environment environment() {
    Environment entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view const text = *entry;
        auto const equals = text.find('=');
        if (equals != std::string_view::npos) {
            entries.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
    }
    return entries;
}

Result run(std::string const& program, std::vector<std::string> const& arguments,
           std::optional<Environment> const& environment,
           std::optional<std::chrono::milliseconds> timeLimit) {
    std::optional<Spawn::CStrings> ownEnvironment;
    if (environment) {
        ownEnvironment.emplace(Spawn::entries(*environment));
    }

    // Close-on-exec on both ends: only the child's dup2 copies survive its
    // exec, so programs started by other threads never hold our pipe open.
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return {-1, launchError(program, errno)};
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // A program we may have to end leads a group of its own, so that what it
    // started goes with it and cannot hold the pipe open behind it.
    auto const started =
        Spawn::start(program, argv, ownEnvironment ? ownEnvironment->data() : environ,
                     {.outputFd = pipeEnds[1], .newProcessGroup = timeLimit.has_value()});
    ::close(pipeEnds[1]);
    if (started.error != 0) {
        ::close(pipeEnds[0]);
        return {-1, launchError(program, started.error)};
    }

    double const deadline =
        timeLimit ? Clock::monotonic() + std::chrono::duration<double>(*timeLimit).count() : 0;
    // Drain before waiting, so a child that writes more than a pipe holds
    // never blocks on us.
    std::string bytes;
    char buffer[65536];
    bool timedOut = false;
    for (;;) {
        if (timeLimit) {
            double const left = deadline - Clock::monotonic();
            pollfd ready{.fd = pipeEnds[0], .events = POLLIN, .revents = 0};
            int const polled = left > 0 ? ::poll(&ready, 1, static_cast<int>(left * 1000) + 1) : 0;
            if (polled < 0 && errno == EINTR) {
                continue;
            }
            if (polled == 0) {
                // A frozen service manager or X server would hold its client
                // for minutes. Not yet reaped, the program keeps its group's
                // number ours even if it has ended and left others holding
                // the pipe.
                ::kill(-started.pid, SIGKILL);
                timedOut = true;
                break;
            }
        }
        const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipeEnds[0]);

    int waitStatus = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(started.pid, &waitStatus, 0);
    } while (waited < 0 && errno == EINTR);
    return {waited < 0 ? -1 : statusOf(waitStatus), Utf8::repaired(bytes), timedOut};
}

} // namespace Shell
