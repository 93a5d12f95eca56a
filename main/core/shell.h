#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Shell {

struct Result {
    int32_t status = -1; ///< exit status; 128 + signal for a signal; -1 when it could not start
    std::string output;  ///< standard output and error as written, UTF-8; or why it could not start
    bool timedOut = false; ///< ended by us at its time limit; status and output are what it got to
};

using Environment = std::map<std::string, std::string>;

/// This process's environment as a map, for callers that pass it on with a
/// few entries changed.
Environment environment();

/// Runs `program` (an absolute path, never looked up in PATH and never given
/// to a shell) to its end. A given environment replaces ours whole. Standard
/// input is /dev/null. Never throws; blocks until the program has ended.
/// With a time limit, a program still running when it passes is killed with
/// everything it started, and the call returns at once.
Result run(std::string const& program, std::vector<std::string> const& arguments,
           std::optional<Environment> const& environment = std::nullopt,
           std::optional<std::chrono::milliseconds> timeLimit = std::nullopt);

} // namespace Shell
