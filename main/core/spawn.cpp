/*
 * Starts programs through posix_spawn from a prepared list of descriptor actions and attributes.
 * start() does the work: it turns argv into C strings, queues the actions that the child performs
 * in order before exec, and returns the pid or the error. It does not reap the child: Shell::run
 * waits on the pid itself, while detached() drops it.
 */
#include "core/spawn.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace Spawn {
namespace {

constexpr int ChannelFd = 3;

} // namespace

CStrings::CStrings(std::vector<std::string> texts) : texts_(std::move(texts)) {
    pointers_.reserve(texts_.size() + 1);
    // Pointers are taken only once texts_ holds the strings: a short string may keep its
    // characters inside itself, so moving it later would leave its pointer dangling.
    for (auto& text : texts_) {
        pointers_.push_back(text.data());
    }
    pointers_.push_back(nullptr);
}

Started start(std::string const& program, std::vector<std::string> const& argv,
              char* const* environment, Options const& options) {
    const CStrings args(argv);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.outputFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options.outputFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, options.outputFd, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    // Before the close below, which would take the source descriptor away.
    if (options.channelFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options.channelFd, ChannelFd);
    }
    // Descriptors that other threads open without O_CLOEXEC must not leak
    // into programs we start (a leaked pipe end would keep a reader waiting).
    posix_spawn_file_actions_addclosefrom_np(&actions, options.channelFd >= 0 ? ChannelFd + 1
                                                                              : STDERR_FILENO + 1);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    // Blocked and ignored signals pass through exec, so without this reset a child could start
    // deaf to signals that this process blocks or ignores.
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.newSession) {
        flags |= POSIX_SPAWN_SETSID;
    }
    if (options.newProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes the child's pid its group number: pid 4200 leads group 4200, which
        // Shell::run kills as -4200.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, flags);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);

    Started started;
    int const error =
        posix_spawn(&started.pid, program.c_str(), &actions, &attributes, args.data(), environment);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        // posix_spawn returns its error instead of setting errno and leaves pid unspecified on
        // failure, so pid goes back to -1.
        started = Started{-1, error};
    }
    return started;
}

void detached(std::string const& program, std::vector<std::string> const& arguments) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    start(program, argv, environ, {.newSession = true});
}

std::vector<std::string> entries(std::map<std::string, std::string> const& variables) {
    std::vector<std::string> out;
    out.reserve(variables.size());
    for (auto const& [name, value] : variables) {
        out.push_back(name + "=" + value);
    }
    return out;
}

} // namespace Spawn
