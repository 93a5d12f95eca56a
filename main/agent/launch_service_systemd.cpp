#include "agent/systemd_service.h"

#include "core/files.h"
#include "core/graphical_session.h"
#include "core/paths.h"
#include "core/utf8.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace {

/// `text` in double quotes, escaped so systemd reads it back unchanged.
/// ExecStart= expands "$" in its arguments, but neither in the executable's
/// own path nor in Environment=, so only arguments double it.
std::string quoted(std::string const& text, bool doubleDollar) {
    std::string out = "\"";
    for (char const c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '%':
            out += "%%";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '$':
            out += doubleDollar ? "$$" : "$";
            break;
        default:
            out += c;
        }
    }
    return out + "\"";
}

std::string escapedSpecifiers(std::string const& text) {
    std::string out;
    for (char const c : text) {
        out += c == '%' ? "%%" : std::string(1, c);
    }
    return out;
}

} // namespace

SystemdService::SystemdService(ManagerBus::Limits limits) : manager_(limits) {}

std::string SystemdService::unitName() const {
    return std::string(Paths::label) + ".service";
}

std::string SystemdService::quoteArgument(std::string const& argument) {
    return quoted(argument, true);
}

std::string SystemdService::quoteExecutable(std::string const& path) {
    return quoted(path, false);
}

bool SystemdService::canHold(JobDefinition const& job) {
    auto const& arguments = job.programArguments;
    if (arguments.empty()) {
        return false;
    }
    for (auto const& argument : arguments) {
        // A unit file is UTF-8 text; of the control characters only the two
        // that quoting spells out survive a line of it.
        bool const control = std::any_of(argument.begin(), argument.end(), [](char c) {
            auto const byte = static_cast<unsigned char>(c);
            return (byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F;
        });
        if (control || !Utf8::valid(argument)) {
            return false;
        }
    }
    // systemd refuses an executable path with quotes or a backslash outright,
    // and takes it as a path, so it must be an absolute one without escapes.
    auto const& program = arguments.front();
    return program.starts_with('/') && program.find_first_of("\"'\\\n\t") == std::string::npos;
}

std::optional<std::vector<std::string>>
SystemdService::execArguments(std::string const& execStart) {
    std::vector<std::string> arguments;
    size_t i = 0;
    for (;;) {
        i = execStart.find_first_not_of(" \t", i);
        if (i == std::string::npos) {
            return arguments;
        }
        if (execStart[i] != '"') {
            // An unquoted word (a unit written by hand); specifiers left as they are.
            auto const end = execStart.find_first_of(" \t", i);
            arguments.push_back(execStart.substr(i, end == std::string::npos ? end : end - i));
            i = end;
            continue;
        }
        // The executable's path doubles only "%"; arguments double "$" too
        // (see quoteExecutable).
        bool const executable = arguments.empty();
        std::string argument;
        bool closed = false;
        for (++i; i < execStart.size() && !closed; ++i) {
            char const c = execStart[i];
            bool const doubled = (c == '%' || (c == '$' && !executable)) &&
                                 i + 1 < execStart.size() && execStart[i + 1] == c;
            if (c == '"') {
                closed = true;
            } else if (doubled) {
                argument += c;
                ++i;
            } else if (c == '\\' && i + 1 < execStart.size()) {
                char const next = execStart[++i];
                argument += next == 'n' ? '\n' : next == 't' ? '\t' : next;
            } else {
                argument += c;
            }
        }
        if (!closed) {
            return std::nullopt;
        }
        arguments.push_back(std::move(argument));
    }
}

std::string SystemdService::unitText(JobDefinition const& job) {
    std::string exec;
    for (auto const& argument : job.programArguments) {
        exec += exec.empty() ? quoteExecutable(argument) : " " + quoteArgument(argument);
    }
    // Like launchd's KeepAlive without SuccessfulExit: restart after failures,
    // at most once every 10 s and never giving up; the supervisor inside does
    // the real back-off.
    return "[Unit]\n"
           "Description=OrlaVisto helper\n"
           "StartLimitIntervalSec=0\n"
           // Where a desktop starts this target, its session's variables are
           // in the manager by then. Many desktops never start it, so the job
           // must not depend on it; the supervisor finds the display anyway.
           "After=graphical-session.target\n"
           // An app deleted by hand leaves this unit behind: it then stays
           // quiet instead of failing every 10 s, until a new copy links.
           // A condition takes its path as it stands, with specifiers expanded.
           "ConditionFileIsExecutable=" +
           escapedSpecifiers(job.programArguments.front()) +
           "\n"
           "\n"
           "[Service]\n"
           "ExecStart=" +
           exec +
           "\n"
           "Environment=" +
           quoted(std::string("XPC_SERVICE_NAME=") + Paths::label, false) +
           "\n"
           "Restart=on-failure\n"
           "RestartSec=10\n"
           // launchd's own grace before it kills a job that ignores SIGTERM.
           "TimeoutStopSec=20\n"
           "UMask=0077\n"
           // No StandardOutput=append: the manager would open whatever
           // stands at the log's path and wait there, a FIFO for ever, with
           // the job reported running. The helper opens its log itself, in
           // the runtime folder (%t, private to the user), and the journal
           // takes what comes before that or where it refuses the path.
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

LaunchService::Listing SystemdService::list() {
    auto const state = manager_.unitState(unitName());
    if (!state) {
        Listing unknown;
        unknown.answered = false;
        return unknown;
    }
    return listing(state->activeState, state->mainPid);
}

LaunchService::Listing SystemdService::listing(std::string const& activeState, uint32_t mainPid) {
    // launchd's "loaded" is a job it keeps alive: running, starting, stopping
    // or waiting to be restarted. Stopped and crash-looped jobs are not. The
    // load state does not count: a job whose unit file was deleted under it
    // ("not-found") runs on all the same until it is stopped.
    Listing listing;
    listing.loaded = activeState == "active" || activeState == "activating" ||
                     activeState == "deactivating" || activeState == "reloading";
    if (listing.loaded && mainPid > 0 && mainPid <= INT32_MAX) {
        listing.pid = static_cast<int32_t>(mainPid);
    }
    return listing;
}

void SystemdService::unload() {
    manager_.stopUnit(unitName());
}

bool SystemdService::load() {
    // The job must see the graphical session the setup runs in.
    std::vector<std::string> imported;
    for (auto const* name : GraphicalSession::variables) {
        if (char const* value = std::getenv(name)) {
            imported.push_back(std::string(name) + "=" + value);
        }
    }
    if (!imported.empty()) {
        manager_.setEnvironment(imported);
    }
    // Enabled, so that it starts at every login; the reload makes the manager
    // read the unit file just written.
    return manager_.enableUnit(unitName()) && manager_.reload() && manager_.startUnit(unitName());
}

void SystemdService::start() {
    manager_.startUnit(unitName());
}

// The X session grants nothing per application: there is nothing to withdraw.
void SystemdService::resetPermissions() {}

bool SystemdService::writeJob(JobDefinition const& job) {
    if (!canHold(job)) {
        return false;
    }
    Files::removeLeftovers(Paths::unit());
    std::error_code ignored; // a missing folder shows up as a failed write
    std::filesystem::create_directories(std::filesystem::path(Paths::unit()).parent_path(),
                                        ignored);
    // Private all the same: an earlier version put the relay in there.
    return Files::replace(Paths::unit(), unitText(job), 0600) == 0;
}

std::optional<std::vector<std::string>> SystemdService::installedArguments() {
    constexpr size_t UnitLimit = 1 << 20; // ours is well under a kilobyte
    auto const content = Files::read(Paths::unit(), UnitLimit);
    if (!content) {
        return std::nullopt;
    }
    std::istringstream lines(*content);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("ExecStart=")) {
            return execArguments(line.substr(10));
        }
    }
    return std::nullopt;
}

bool SystemdService::jobIsCurrent(JobDefinition const& job) {
    constexpr size_t UnitLimit = 1 << 20;
    return Files::read(Paths::unit(), UnitLimit) == unitText(job);
}

bool SystemdService::removeJob() {
    // Left enabled, the job would start again at the next login: a file it
    // could not take off that list stays, and so does everything else.
    if (!manager_.disableUnit(unitName())) {
        return false;
    }
    Files::removeAll(Paths::unit());
    return manager_.reload();
}

std::string SystemdService::jobFile() const {
    return Paths::unit();
}
