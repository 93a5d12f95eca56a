#include "agent/systemd_service.h"

#include "core/files.h"
#include "core/paths.h"
#include "core/shell.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

namespace {

/// `show` output as key=value pairs (in whatever order systemctl prints them).
std::map<std::string, std::string> properties(std::string const& output) {
    std::map<std::string, std::string> values;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        auto const equals = line.find('=');
        if (equals != std::string::npos) {
            values[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return values;
}

/// `text` in double quotes, escaped so systemd reads it back unchanged.
/// ExecStart= expands "$" and Environment= does not, so only the former
/// doubles it.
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

} // namespace

SystemdService::SystemdService(std::string systemctl) : systemctl_(std::move(systemctl)) {}

std::string SystemdService::unitName() const {
    return std::string(Paths::label) + ".service";
}

std::string SystemdService::quoteArgument(std::string const& argument) {
    return quoted(argument, true);
}

std::optional<std::string> SystemdService::firstArgument(std::string const& execStart) {
    size_t i = execStart.find_first_not_of(" \t");
    if (i == std::string::npos) {
        return std::nullopt;
    }
    std::string argument;
    if (execStart[i] != '"') {
        // An unquoted word (a unit written by hand); specifiers left as they are.
        auto const end = execStart.find_first_of(" \t", i);
        return execStart.substr(i, end == std::string::npos ? std::string::npos : end - i);
    }
    for (++i; i < execStart.size(); ++i) {
        char const c = execStart[i];
        if (c == '"') {
            return argument;
        }
        bool const doubled =
            (c == '%' || c == '$') && i + 1 < execStart.size() && execStart[i + 1] == c;
        if (doubled) {
            argument += c;
            ++i;
        } else if (c == '\\' && i + 1 < execStart.size()) {
            char const next = execStart[++i];
            argument += next == 'n' ? '\n' : next == 't' ? '\t' : next;
        } else {
            argument += c;
        }
    }
    return std::nullopt; // no closing quote
}

std::string SystemdService::unitText(JobDefinition const& job) {
    std::string exec;
    for (auto const& argument : job.programArguments) {
        exec += (exec.empty() ? "" : " ") + quoteArgument(argument);
    }
    // Like launchd's KeepAlive without SuccessfulExit: restart after failures,
    // at most once every 10 s and never giving up; the supervisor inside does
    // the real back-off.
    return "[Unit]\n"
           "Description=OrlaVisto helper\n"
           "StartLimitIntervalSec=0\n"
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
           "StandardOutput=append:" +
           Paths::log +
           "\n"
           "StandardError=append:" +
           Paths::log +
           "\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

LaunchService::Listing SystemdService::list() {
    auto const result = Shell::run(
        systemctl_, {"--user", "show", "-p", "LoadState,ActiveState,MainPID", unitName()});
    if (result.status != 0) {
        return {};
    }
    auto const values = properties(result.output);
    auto const active = values.count("ActiveState") ? values.at("ActiveState") : "";
    // launchd's "loaded" is a job it keeps alive: running, starting, or
    // waiting to be restarted. Stopped and crash-looped jobs are not.
    Listing listing;
    listing.loaded = values.count("LoadState") && values.at("LoadState") == "loaded" &&
                     active != "inactive" && active != "failed" && !active.empty();
    if (listing.loaded && values.count("MainPID")) {
        auto const& digits = values.at("MainPID");
        int32_t pid = 0;
        auto const [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (error == std::errc() && end == digits.data() + digits.size() && pid > 0) {
            listing.pid = pid;
        }
    }
    return listing;
}

void SystemdService::unload() {
    Shell::run(systemctl_, {"--user", "stop", unitName()});
}

bool SystemdService::load() {
    // The job must see the graphical session the setup runs in.
    std::vector<std::string> imported{"--user", "import-environment"};
    for (auto const* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) {
        if (std::getenv(name) != nullptr) {
            imported.emplace_back(name);
        }
    }
    if (imported.size() > 2) {
        Shell::run(systemctl_, imported);
    }
    return Shell::run(systemctl_, {"--user", "daemon-reload"}).status == 0 &&
           Shell::run(systemctl_, {"--user", "enable", unitName()}).status == 0 &&
           Shell::run(systemctl_, {"--user", "start", unitName()}).status == 0;
}

void SystemdService::start() {
    Shell::run(systemctl_, {"--user", "start", unitName()});
}

// The X session grants nothing per application: there is nothing to withdraw.
void SystemdService::resetPermissions() {}

bool SystemdService::writeJob(JobDefinition const& job) {
    std::error_code ignored; // a missing folder shows up as a failed write
    std::filesystem::create_directories(std::filesystem::path(Paths::unit()).parent_path(),
                                        ignored);
    // The relay is in there: the file is the user's alone.
    return Files::replace(Paths::unit(), unitText(job), 0600) == 0;
}

std::optional<std::string> SystemdService::installedProgram() {
    auto const content = Files::read(Paths::unit());
    if (!content) {
        return std::nullopt;
    }
    std::istringstream lines(*content);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("ExecStart=")) {
            return firstArgument(line.substr(10));
        }
    }
    return std::nullopt;
}

void SystemdService::removeJob() {
    Shell::run(systemctl_, {"--user", "disable", unitName()});
    Files::removeAll(Paths::unit());
    Shell::run(systemctl_, {"--user", "daemon-reload"});
}
